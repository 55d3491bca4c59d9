#pragma once

#include "DaySummary.h"

#include <QString>
#include <functional>
#include <stdexcept>
#include <vector>

// A file-system failure of the export; the message names the path and the reason.
class ExportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes all writing as Markdown files with a short header block.
namespace MarkdownExporter {

// Told after each file with the number of files written so far and the number to write.
using Progress = std::function<void(qsizetype written, qsizetype total)>;

// Creates (or reuses) "Tamsel <day>" inside folder and writes one file per day and one per
// retained other version into it, each atomically, and makes the whole export durable
// with one sync at the end. Returns the export folder's path. Throws ExportError at the
// first failure; files written before it stay.
QString exportAll(const std::vector<DaySummary> &summaries, const QString &folder, const LocalDate &date,
                  const Progress &progress = {});

// One file's text: the header block, an empty line and the version's text (the shown
// version when none is given), ending with a line feed.
QString markdown(const DaySummary &summary, const EntryVersion *version = nullptr);

} // namespace MarkdownExporter
