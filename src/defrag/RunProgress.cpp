#include "RunProgress.h"

#include <algorithm>

namespace tarsel {

namespace {

constexpr std::string_view IndexNamed = "restoring index ";
constexpr std::string_view TableData = "restoring data for table ";
constexpr std::string_view IndexBuilt = "activating and creating deferred index ";

// The name after a marker, without the blanks the engine pads it with.
std::string NameAfter(const std::string& line, std::size_t at, std::string_view marker) {
    std::string name = line.substr(at + marker.size());
    while (!name.empty() && (name.back() == ' ' || name.back() == '\r'))
        name.pop_back();
    return name;
}

} // namespace

int StreamedRunPercent(const StreamedRunReading& reading, int shownBefore) {
    // The backup's own figure runs short where it does not read every page; its end makes it whole.
    const double backupShare =
        reading.backupEnded ? 1.0 : std::clamp(reading.backupPercent, 1, 100) / 100.0;
    if (reading.readInBackup <= 0)
        return shownBefore;
    // The tables still to come are taken to be indexed as those restored so far.
    const double expected = (static_cast<double>(reading.readInBackup) +
                             IndexReadCost * static_cast<double>(reading.indexWorkSeen)) /
                            backupShare;
    const double done =
        static_cast<double>(reading.readInBackup) +
        IndexReadCost * static_cast<double>(std::min(reading.indexWorkDone, reading.indexWorkSeen));
    const int percent = static_cast<int>(std::min(99.0, 100.0 * done / expected));
    return std::max(shownBefore, percent);
}

RestoreReport::RestoreReport(std::function<std::int64_t()> restoredSize,
                             std::function<std::int64_t()> bytesRead)
    : restoredSize_(std::move(restoredSize)), bytesRead_(std::move(bytesRead)) {}

void RestoreReport::Feed(std::string_view output) {
    std::lock_guard guard(mutex_);
    partial_.append(output);
    std::size_t start = 0;
    for (std::size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1)
        Line(partial_.substr(start, end - start));
    partial_.erase(0, start);
}

void RestoreReport::Line(const std::string& line) {
    if (const auto at = line.find(IndexNamed); at != std::string::npos) {
        pendingIndexes_.push_back(NameAfter(line, at, IndexNamed));
    } else if (const auto data = line.find(TableData); data != std::string::npos) {
        CloseTable();
        Table table;
        table.startSize = restoredSize_();
        table.startRead = bytesRead_();
        table.open = true;
        table.indexes = std::move(pendingIndexes_);
        pendingIndexes_.clear();
        for (const std::string& index : table.indexes)
            tableOfIndex_[index] = tables_.size();
        tables_.push_back(std::move(table));
    } else if (const auto built = line.find(IndexBuilt); built != std::string::npos) {
        CloseTable();
        if (building_)
            builtWork_ += buildingWork_;
        const auto table = tableOfIndex_.find(NameAfter(line, built, IndexBuilt));
        buildingWork_ = table == tableOfIndex_.end() ? 0 : tables_[table->second].reads;
        buildingBytes_ = table == tableOfIndex_.end() ? 0 : tables_[table->second].bytes;
        buildingSince_ = bytesRead_();
        if (!building_)
            readAtFirstBuild_ = buildingSince_;
        building_ = true;
    }
}

void RestoreReport::CloseTable() {
    if (tables_.empty() || !tables_.back().open)
        return;
    Table& table = tables_.back();
    table.bytes = std::max<std::int64_t>(0, restoredSize_() - table.startSize);
    table.reads = TableReads(table);
    table.open = false;
}

std::int64_t RestoreReport::TableReads(const Table& table) const {
    return table.open ? std::max<std::int64_t>(0, bytesRead_() - table.startRead) : table.reads;
}

RestoreReport::Work RestoreReport::IndexWork() const {
    std::lock_guard guard(mutex_);
    Work work;
    for (const Table& table : tables_)
        work.seen += TableReads(table) * static_cast<std::int64_t>(table.indexes.size());
    work.done = builtWork_;
    work.readAtFirstBuild = readAtFirstBuild_;
    if (building_) {
        const std::int64_t read = std::max<std::int64_t>(0, bytesRead_() - buildingSince_);
        work.done += buildingBytes_ <= 0 || read >= buildingBytes_
                         ? buildingWork_
                         : static_cast<std::int64_t>(static_cast<double>(buildingWork_) *
                                                     static_cast<double>(read) /
                                                     static_cast<double>(buildingBytes_));
    }
    return work;
}

} // namespace tarsel
