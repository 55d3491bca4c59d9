/*
 * Measures MarkdownSpans::spans on seven pages of about 100,000 characters each. One page is
 * everyday writing; six are built to stress nesting, long lines and non-ASCII text. Each is
 * compared with cmark-gfm parsing the same UTF-8 bytes. Both benchmarks take a page-building
 * function, build the page once outside the timed loop and report throughput in UTF-8 bytes. main
 * registers one pair per entry of pages, under names such as markdownSpans/everyday and
 * cmarkParseAlone/everyday, and hands the pairs to runWithRatios.
 */
#include "BenchRatio.h"

#include "markdown/MarkdownSpans.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <string>

namespace {

constexpr qsizetype pageSize = 100'000;

// About 100 KB of everyday Markdown with some non-ASCII text.
QString everyday()
{
    static const QString block = QStringLiteral(
        "## Morning pages, día %1\n\n"
        "Woke early and wrote *slowly* about the **river** and the ~~old~~ new bridge — café au lait, "
        "then a walk. Notes on `grep -r` and [the map](https://example.org/map/%1).\n\n"
        "- first thing\n  - a nested thought with ünïcödé\n- [x] done\n- [ ] not yet\n\n"
        "> A quote that runs\n> over two lines.\n\n"
        "```\nlet x = %1\n```\n\n"
        "| day | words |\n|---|---|\n| %1 | 750 |\n\n---\n\n");
    QString text;
    // Appends whole blocks until the length reaches pageSize, so the page ends a little past
    // 100,000 characters. Each block's %1 gets the block's own number.
    for (int i = 0; text.size() < pageSize; ++i)
        text += block.arg(i);
    return text;
}

QString filled(const QString &unit, const QString &tail = QString())
{
    // Integer division keeps the repeated part at or under pageSize. For example, "- " (2
    // characters) repeats 50,000 times, and then the tail adds "é".
    return unit.repeated(pageSize / unit.size()) + tail;
}

// Pathological pages of the same size: one quote nested in the next, one long line of
// non-ASCII words with bold runs, list markers on one line with one non-ASCII letter,
// and emphasis nested deep.
QString deepQuotes() { return filled(QStringLiteral(">"), QStringLiteral(" x")); }
// The 28-character unit fits 3,571 times, giving 99,988 characters.
QString quotedLines() { return filled(QStringLiteral("> > > > > > > > quoted line\n")); }
QString longLine() { return filled(QStringLiteral("wörter **fétt** und ")); }
QString listMarkers() { return filled(QStringLiteral("- "), QStringLiteral("é")); }
QString nestedEmphasis()
{
    // Each pair is two characters, so two runs of 25,000 pairs plus the middle letter make 100,001
    // characters.
    const qsizetype depth = pageSize / 4;
    return QStringLiteral("*_").repeated(depth) + QStringLiteral("é") + QStringLiteral("_*").repeated(depth);
}
QString indentedParagraph() { return filled(QStringLiteral("    *ä* **b** `c`\n"), QStringLiteral("end")); }

void markdownSpans(benchmark::State &state, QString (*page)())
{
    const QString text = page();
    for (auto _ : state)
        benchmark::DoNotOptimize(MarkdownSpans::spans(text));
    // Counted in UTF-8 bytes rather than QString characters, so non-ASCII letters weigh the same
    // as in cmarkParseAlone.
    state.SetBytesProcessed(int64_t(state.iterations()) * text.toUtf8().size());
}

// The floor: cmark-gfm parsing the same bytes with the same options and extensions.
void cmarkParseAlone(benchmark::State &state, QString (*page)())
{
    const QByteArray utf8 = page().toUtf8();
    // Registers the core extensions so that cmark_find_syntax_extension can find them by name.
    cmark_gfm_core_extensions_ensure_registered();
    for (auto _ : state) {
        // A new parser each iteration puts parser setup and teardown into the floor's time.
        cmark_parser *parser = cmark_parser_new(CMARK_OPT_SMART | CMARK_OPT_SOURCEPOS);
        for (const char *name : {"table", "strikethrough", "tasklist"})
            cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
        cmark_parser_feed(parser, utf8.constData(), size_t(utf8.size()));
        cmark_node *document = cmark_parser_finish(parser);
        benchmark::DoNotOptimize(document);
        cmark_node_free(document);
        cmark_parser_free(parser);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * utf8.size());
}

// The name and builder of each page; main turns each entry into one pair of benchmarks.
const std::pair<const char *, QString (*)()> pages[] = {
    {"everyday", everyday},       {"deepQuotes", deepQuotes},         {"quotedLines", quotedLines},
    {"longLine", longLine},       {"listMarkers", listMarkers},       {"nestedEmphasis", nestedEmphasis},
    {"indentedParagraph", indentedParagraph},
};

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::pair<std::string, std::string>> ratios;
    for (const auto &[name, page] : pages) {
        const std::string spans = std::string("markdownSpans/") + name;
        const std::string floor = std::string("cmarkParseAlone/") + name;
        // RegisterBenchmark passes page on as the extra argument of both benchmark functions.
        benchmark::RegisterBenchmark(spans.c_str(), markdownSpans, page)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(floor.c_str(), cmarkParseAlone, page)->Unit(benchmark::kMicrosecond);
        ratios.emplace_back(spans, floor);
    }
    return runWithRatios(argc, argv, ratios);
}
