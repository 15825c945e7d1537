#pragma once

// The log lines a list view shows, one row each. Given the log's tail again, it drops the lines that left
// its front and appends the new ones, so that a view keeps the rows it made and where it was scrolled to.

#include <QAbstractListModel>
#include <QStringList>
#include <string>
#include <vector>

namespace velto {

class LogLinesModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role { lineRole = Qt::UserRole + 1 };

    explicit LogLinesModel(QObject* parent = nullptr)
        : QAbstractListModel(parent) {}

    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : int(lines_.size());
    }
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override { return {{lineRole, "line"}}; }

    // The tail as it is now: the rows follow it with the fewest removals and insertions at the ends; a tail
    // that does not continue the rows (a log that was cleared) replaces them.
    void follow(const std::vector<std::string>& tail);
    const QStringList& lines() const { return lines_; }

private:
    QStringList lines_;
};

} // namespace velto
