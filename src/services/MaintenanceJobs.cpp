/*
 * Reads a database's header counters by running the engine's statistics service over header pages
 * only and parsing its text report. BuildStartParams makes the service's start block from
 * DatabaseName. RunToTheEnd attaches with the stored account and role, starts the service, drains
 * the output and detaches. ParseHeaderCounters pulls the next attachment id, the next transaction
 * and the settings lines from the text.
 */
#include "MaintenanceJobs.h"

#include "Errors.h"
#include "StoredSettings.h"

#include <charconv>
#include <string_view>

namespace tarsel {

namespace {

// Service parameter block tags (values of <ibase.h>).
constexpr char action_db_stats = 11;
constexpr char spb_dbname = 106;
constexpr char spb_options = 108;
// The statistics option bit that limits the report to header pages.
constexpr std::uint32_t sts_hdr_pages = 0x04;

// Runs the job to its end and returns its output; a failure passes out, and the component's
// destructor lets go of the service then.
std::string RunToTheEnd(const std::string& database) {
    TIBDatabaseActionService service;
    service.SetParams(AccountParams());
    service.Role = AccountRole();
    service.LoginPrompt = false;
    service.DatabaseName = database;
    // Attach comes before ServiceStart, which sends the block built by BuildStartParams.
    service.Attach();
    service.ServiceStart();
    std::string output;
    while (service.ServiceRunning())
        output += service.ReadOutput();
    // Read once more after the service reports it stopped, for output left when the loop ended.
    output += service.ReadOutput();
    service.Detach();
    return output;
}

// The number after `label` on its line ("\tNext transaction\t28 "), or empty.
std::optional<std::int64_t> NumberAfter(std::string_view report, std::string_view label) {
    for (std::size_t at = report.find(label); at != std::string_view::npos;
         at = report.find(label, at + 1)) {
        // The label must begin a word (start of text, or after a newline, tab or blank) and be
        // followed by a tab or blank, so text that merely contains it is passed over.
        if (at != 0 && report[at - 1] != '\n' && report[at - 1] != '\t' && report[at - 1] != ' ')
            continue;
        std::size_t from = at + label.size();
        if (from >= report.size() || (report[from] != '\t' && report[from] != ' '))
            continue;
        while (from < report.size() && (report[from] == '\t' || report[from] == ' '))
            ++from;
        std::int64_t value = 0;
        const auto [end, error] =
            std::from_chars(report.data() + from, report.data() + report.size(), value);
        // The first fitting label decides: when no digits follow it, the result is empty and no
        // later occurrence is tried. "\tNext transaction\t28 " gives 28.
        if (error != std::errc() || end == report.data() + from)
            return std::nullopt;
        return value;
    }
    return std::nullopt;
}

// Each settings line of the report ("\tPage buffers\t\t300"), label and value, one per line.
std::string SettingsLines(std::string_view report) {
    // Prefixes matched at the start of a trimmed line; a line that begins with one is kept whole,
    // as the engine printed it.
    static constexpr std::string_view labels[] = {"Page buffers", "Attributes", "Sweep interval:",
                                                  "Backup difference file:", "Continuation file:"};
    std::string settings;
    for (std::size_t start = 0; start < report.size();) {
        std::size_t end = report.find('\n', start);
        if (end == std::string_view::npos)
            end = report.size();
        std::string_view line = report.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.front() == '\t' || line.front() == ' '))
            line.remove_prefix(1);
        // A trailing carriage return is removed too, so reports with CRLF line ends give the same
        // settings text.
        while (!line.empty() && (line.back() == '\t' || line.back() == ' ' || line.back() == '\r'))
            line.remove_suffix(1);
        for (std::string_view label : labels)
            if (line.substr(0, label.size()) == label) {
                settings += line;
                settings += '\n';
            }
    }
    return settings;
}

} // namespace

std::optional<HeaderCounters> ParseHeaderCounters(const std::string& report) {
    const auto attachment = NumberAfter(report, "Next attachment ID");
    const auto transaction = NumberAfter(report, "Next transaction");
    if (!attachment || !transaction)
        return std::nullopt;
    return HeaderCounters{*attachment, *transaction, SettingsLines(report)};
}

std::string TIBDatabaseActionService::BuildStartParams() const {
    // An empty name, or one whose length does not fit the two-byte length field, gives an empty
    // block.
    if (DatabaseName.empty() || DatabaseName.size() > 0xFFFF)
        return {};
    std::string block{action_db_stats};
    block += spb_dbname;
    // The length goes low byte first: a 300-byte name gives 0x2C, then 0x01.
    block += static_cast<char>(DatabaseName.size() & 0xFF);
    block += static_cast<char>((DatabaseName.size() >> 8) & 0xFF);
    block += DatabaseName;
    block += spb_options;
    // The options value follows as four bytes, low byte first.
    for (int shift = 0; shift < 32; shift += 8)
        block += static_cast<char>((sts_hdr_pages >> shift) & 0xFF);
    return block;
}

HeaderCounters ReadHeaderCounters(const std::string& database) {
    // A failing service passes its error out unchanged; only a report without either counter
    // raises here.
    const std::string report = RunToTheEnd(database);
    const auto counters = ParseHeaderCounters(report);
    if (!counters)
        throw EIBClientError("The engine's header report of \"" + database +
                             "\" names no attachment or transaction counter");
    return *counters;
}

} // namespace tarsel
