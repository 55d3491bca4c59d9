#include "BenchRatio.h"

#include "markdown/MarkdownSpans.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

namespace {

// About 100 KB of everyday Markdown with some non-ASCII text.
QString page()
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
    for (int i = 0; text.size() < 100'000; ++i)
        text += block.arg(i);
    return text;
}

void markdownSpans(benchmark::State &state)
{
    const QString text = page();
    for (auto _ : state)
        benchmark::DoNotOptimize(MarkdownSpans::spans(text));
    state.SetBytesProcessed(int64_t(state.iterations()) * text.toUtf8().size());
}
BENCHMARK(markdownSpans)->Unit(benchmark::kMicrosecond);

// The floor: cmark-gfm parsing the same bytes with the same options and extensions.
void cmarkParseAlone(benchmark::State &state)
{
    const QByteArray utf8 = page().toUtf8();
    cmark_gfm_core_extensions_ensure_registered();
    for (auto _ : state) {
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
BENCHMARK(cmarkParseAlone)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    return runWithRatios(argc, argv, {{"markdownSpans", "cmarkParseAlone"}});
}
