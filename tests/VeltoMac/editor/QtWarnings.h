#pragma once

// What Qt warns while an instance lives (binding loops, QML errors), for a test to look at; the message
// handler before it comes back when it goes.

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace velto::test {

class QtWarnings {
public:
    QtWarnings() {
        caught().clear();
        previous_ = qInstallMessageHandler(&keep);
    }
    ~QtWarnings() { qInstallMessageHandler(previous_); }
    QtWarnings(const QtWarnings&) = delete;
    QtWarnings& operator=(const QtWarnings&) = delete;

    QStringList containing(const QString& text) const { return caught().filter(text); }
    QString all() const { return caught().join('\n'); }

private:
    static QStringList& caught() {
        static QStringList warnings;
        return warnings;
    }
    static void keep(QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type != QtDebugMsg && type != QtInfoMsg) caught() << text;
    }

    QtMessageHandler previous_ = nullptr;
};

} // namespace velto::test
