/*
 * Keeps the list's rows in step with a log tail by finding where the old rows overlap the new
 * tail, then announcing just the removals and insertions at the ends. Without any overlap, the
 * whole model is reset.
 */
#include "VeltoMac/settings/LogLinesModel.h"

#include <algorithm>

namespace velto {

QVariant LogLinesModel::data(const QModelIndex& index, int role) const {
    if (role != lineRole || !index.isValid() || index.row() >= lines_.size()) return {};
    return lines_.at(index.row());
}

void LogLinesModel::follow(const std::vector<std::string>& tail) {
    QStringList next;
    next.reserve(qsizetype(tail.size()));
    for (const auto& line : tail)
        next << QString::fromStdString(line);
    if (next == lines_) return;
    // The fewest lines gone from the front such that the rest starts the tail.
    const qsizetype size = lines_.size();
    qsizetype dropped = 0;
    // Rows a, b, c against the tail b, c, d give dropped = 1: row 0 goes and d is inserted as row
    // 2. The size test comes first so that std::equal does not read past the end of next.
    while (dropped < size && !(size - dropped <= next.size() &&
                               std::equal(lines_.begin() + dropped, lines_.end(), next.begin())))
        ++dropped;
    if (size > 0 && dropped == size) {
        beginResetModel();
        lines_ = std::move(next);
        endResetModel();
        return;
    }
    if (dropped > 0) {
        beginRemoveRows({}, 0, int(dropped - 1));
        lines_.remove(0, dropped);
        endRemoveRows();
    }
    if (next.size() > lines_.size()) {
        beginInsertRows({}, int(lines_.size()), int(next.size() - 1));
        lines_ += next.mid(lines_.size());
        endInsertRows();
    }
}

} // namespace velto
