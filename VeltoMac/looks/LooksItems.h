#pragma once

// The drawn pieces of the looks as Qt Quick items: the glass key's plate, cap and face, the slider column,
// the deck plate and the trackpad look preview. The glass shader is laid over the cap and the column in QML
// (GlassCapEffect.qml) with the arguments GlassSettings gives.

#ifndef Q_MOC_RUN
#include "VeltoMac/looks/GlassCap.h"
#include "VeltoMac/looks/TrackpadThemePreview.h"
#endif

#include <QImage>
#include <QObject>
#include <QQuickPaintedItem>
#include <QVariant>
#include <QVariantMap>
#include <vector>

namespace velto {

class GlassKeyLayer : public QQuickPaintedItem {
    Q_OBJECT
    // "plate", "cap" or "face".
    Q_PROPERTY(QString part READ part WRITE setPart NOTIFY changed)
    Q_PROPERTY(double keyWidth READ keyWidth WRITE setKeyWidth NOTIFY changed)
    // An image; anything else (none, undefined) draws the cap without an icon.
    Q_PROPERTY(QVariant icon READ icon WRITE setIcon NOTIFY changed)
    Q_PROPERTY(bool dimmed READ dimmed WRITE setDimmed NOTIFY changed)
    // How far the plate's shadow reaches beyond the key's square: the plate layer is that much larger.
    Q_PROPERTY(double shadowReach READ shadowReach NOTIFY changed)

public:
    explicit GlassKeyLayer(QQuickItem* parent = nullptr);
    QString part() const { return part_; }
    void setPart(const QString& part);
    double keyWidth() const { return keyWidth_; }
    void setKeyWidth(double width);
    QVariant icon() const { return icon_; }
    void setIcon(const QVariant& icon);
    bool dimmed() const { return dimmed_; }
    void setDimmed(bool dimmed);
    double shadowReach() const;

    void paint(QPainter* painter) override;

Q_SIGNALS:
    void changed();

private:
    template <typename T> void set(T& field, const T& value);

    QString part_ = QStringLiteral("face");
    double keyWidth_ = 84;
    QImage icon_;
    bool dimmed_ = false;
};

class GlassColumnLayer : public QQuickPaintedItem {
    Q_OBJECT
    // The slider kind's raw value; -1 for a column without a slider.
    Q_PROPERTY(int kind READ kind WRITE setKind NOTIFY changed)
    // The level from 0 to 1; not a number when none has been read.
    Q_PROPERTY(double value READ value WRITE setValue NOTIFY changed)

public:
    explicit GlassColumnLayer(QQuickItem* parent = nullptr);
    int kind() const { return kind_; }
    void setKind(int kind);
    double value() const { return value_; }
    void setValue(double value);

    void paint(QPainter* painter) override;

Q_SIGNALS:
    void changed();

private:
    int kind_ = -1;
    double value_ = std::numeric_limits<double>::quiet_NaN();
};

class DeckPlateItem : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(double cornerRadius READ cornerRadius WRITE setCornerRadius NOTIFY changed)

public:
    explicit DeckPlateItem(QQuickItem* parent = nullptr);
    double cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(double radius);

    void paint(QPainter* painter) override;

Q_SIGNALS:
    void changed();

private:
    double cornerRadius_ = 12;
};

class TrackpadThemePreviewItem : public QQuickPaintedItem {
    Q_OBJECT
    // The look's raw value ("slate", "sketch", ...); an unknown name draws slate.
    Q_PROPERTY(QString theme READ theme WRITE setTheme NOTIFY changed)
    Q_PROPERTY(double margin READ margin WRITE setMargin NOTIFY changed)
    Q_PROPERTY(double strokeScale READ strokeScale WRITE setStrokeScale NOTIFY changed)
    Q_PROPERTY(QString hint READ hint WRITE setHint NOTIFY changed)
    // The picture is clipped to a rounded rectangle of this corner radius; 0 draws it square.
    Q_PROPERTY(double clipRadius READ clipRadius WRITE setClipRadius NOTIFY changed)

public:
    explicit TrackpadThemePreviewItem(QQuickItem* parent = nullptr);
    QString theme() const;
    void setTheme(const QString& raw);
    double margin() const { return preview_.margin; }
    void setMargin(double margin);
    double strokeScale() const { return preview_.strokeScale; }
    void setStrokeScale(double scale);
    QString hint() const { return preview_.hint; }
    void setHint(const QString& hint);
    double clipRadius() const { return clipRadius_; }
    void setClipRadius(double radius);

    void paint(QPainter* painter) override;

Q_SIGNALS:
    void changed();

private:
    // Redrawn only when the picture's fields really change.
    void update(const TrackpadThemePreview& next);

    TrackpadThemePreview preview_;
    double clipRadius_ = 0;
};

// Images for QML to hand to keys by position (a JS array does not carry images intact).
class IconSet : public QObject {
    Q_OBJECT
    Q_PROPERTY(int count READ count CONSTANT)

public:
    explicit IconSet(std::vector<QImage> icons = {}, QObject* parent = nullptr);
    int count() const { return int(icons_.size()); }
    // The image at `index`; none past the end.
    Q_INVOKABLE QVariant at(int index) const;

private:
    std::vector<QImage> icons_;
};

// What QML asks of the glass: whether it is on and the shader's arguments. `noGlass` is the process's
// "--no-glass", read once; a test may make an instance with its own.
class GlassSettings : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool noGlass READ noGlass CONSTANT)

public:
    explicit GlassSettings(QObject* parent = nullptr);
    GlassSettings(bool noGlass, QObject* parent);
    bool noGlass() const { return noGlass_; }

    // The shader's arguments for an appearance ({refraction, aberration, specular, bevel, edgeLight}) as a
    // map of the uniforms' names, with "maxSampleOffset"; an empty map when the glass is off.
    Q_INVOKABLE QVariantMap capArguments(const QVariantMap& appearance, double width, double height,
                                         double cornerRadius) const;

private:
    bool noGlass_;
};

} // namespace velto
