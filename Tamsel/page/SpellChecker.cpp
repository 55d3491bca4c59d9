#include "SpellChecker.h"

#include "platform/SharedLibrary.h"

#include <QLocale>
#include <QTextBoundaryFinder>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <vector>

#include <enchant.h>

// The functions of the library that are used, of the types its header declares.
struct SpellChecker::Enchant {
    decltype(&::enchant_broker_init) enchant_broker_init = nullptr;
    decltype(&::enchant_broker_free) enchant_broker_free = nullptr;
    decltype(&::enchant_broker_dict_exists) enchant_broker_dict_exists = nullptr;
    decltype(&::enchant_broker_request_dict) enchant_broker_request_dict = nullptr;
    decltype(&::enchant_broker_free_dict) enchant_broker_free_dict = nullptr;
    decltype(&::enchant_dict_check) enchant_dict_check = nullptr;
    decltype(&::enchant_dict_suggest) enchant_dict_suggest = nullptr;
    decltype(&::enchant_dict_free_string_list) enchant_dict_free_string_list = nullptr;
};

SpellChecker::SpellChecker(const QStringList &languages, const char *library)
{
    auto e = std::make_unique<Enchant>();
    const bool opened = SharedLibrary::open(library, {
        TAMSEL_LIBRARY_FUNCTION(*e, enchant_broker_init),
        TAMSEL_LIBRARY_FUNCTION(*e, enchant_broker_free),
        TAMSEL_LIBRARY_FUNCTION(*e, enchant_broker_dict_exists),
        TAMSEL_LIBRARY_FUNCTION(*e, enchant_broker_request_dict),
        TAMSEL_LIBRARY_FUNCTION(*e, enchant_broker_free_dict),
        TAMSEL_LIBRARY_FUNCTION(*e, enchant_dict_check),
        TAMSEL_LIBRARY_FUNCTION(*e, enchant_dict_suggest),
        TAMSEL_LIBRARY_FUNCTION(*e, enchant_dict_free_string_list),
    });
    if (!opened)
        return;
    m_enchant = std::move(e);
    m_broker = m_enchant->enchant_broker_init();
    if (!m_broker)
        return;
    for (const QString &language : languages) {
        const QByteArray tag = language.toUtf8();
        if (tag.isEmpty() || !m_enchant->enchant_broker_dict_exists(m_broker, tag.constData()))
            continue;
        m_dict = m_enchant->enchant_broker_request_dict(m_broker, tag.constData());
        if (m_dict) {
            m_language = language;
            break;
        }
    }
}

SpellChecker::~SpellChecker()
{
    if (m_dict)
        m_enchant->enchant_broker_free_dict(m_broker, m_dict);
    if (m_broker)
        m_enchant->enchant_broker_free(m_broker);
}

QFuture<const SpellChecker *> SpellChecker::forUserLocale()
{
    // Used on the main thread only once made; the locale is read there too.
    static const QFuture<const SpellChecker *> made =
        QtConcurrent::run([languages = QStringList{QLocale::system().name(), QStringLiteral("en_US")}] {
            static const SpellChecker checker(languages);
            return &checker;
        });
    return made;
}

bool SpellChecker::isCorrect(const QString &word) const
{
    if (!m_dict || word.isEmpty())
        return true;
    if (const auto known = m_known.constFind(word); known != m_known.cend())
        return *known;
    const QByteArray utf8 = word.toUtf8();
    // A negative answer is an error of the dictionary, not a misspelling.
    const bool correct = m_enchant->enchant_dict_check(m_dict, utf8.constData(), utf8.size()) <= 0;
    if (m_known.size() > 50000)
        m_known.clear();
    m_known.insert(word, correct);
    return correct;
}

namespace {

using Ranges = QList<std::pair<qsizetype, qsizetype>>; // [start, end), ascending, apart

bool isSpace(QChar c)
{
    return c.isSpace();
}

// The end of the run of non-space characters at `at`.
qsizetype runEnd(QStringView text, qsizetype at)
{
    while (at < text.size() && !isSpace(text[at]))
        ++at;
    return at;
}

void add(Ranges &ranges, qsizetype start, qsizetype end)
{
    if (end <= start)
        return;
    if (!ranges.isEmpty() && ranges.last().second >= start)
        ranges.last().second = std::max(ranges.last().second, end);
    else
        ranges.append({start, end});
}

// Whether a run of non-space characters is an address: a URL with a scheme or starting
// with "www.", or an e-mail address.
bool isAddress(QStringView run)
{
    // Punctuation that opens a sentence or a parenthesis is not part of it.
    while (!run.isEmpty() && (run.front() == u'(' || run.front() == u'"' || run.front() == u'\'' || run.front() == u'['))
        run = run.mid(1);
    if (run.startsWith(u"www.", Qt::CaseInsensitive))
        return true;
    const qsizetype scheme = run.indexOf(u"://");
    if (scheme > 0) {
        bool letters = true;
        for (const QChar c : run.first(scheme))
            letters = letters && (c.isLetterOrNumber() || c == u'+' || c == u'-' || c == u'.');
        if (letters && run.front().isLetter())
            return true;
    }
    const qsizetype at = run.indexOf(u'@');
    return at > 0 && run.indexOf(u'.', at) > at + 1;
}

// The parts of a paragraph that are addresses or code, not prose: inline code, link
// destinations with their titles, reference definitions' destinations, autolinks and
// bare addresses.
Ranges skippedRanges(QStringView text)
{
    Ranges ranges;
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar c = text[i];
        if (c == u'`') {
            qsizetype open = i;
            while (i < n && text[i] == u'`')
                ++i;
            const qsizetype width = i - open;
            // Closed by a run of backticks as long; otherwise the backticks are text.
            for (qsizetype j = i; j < n;) {
                if (text[j] != u'`') {
                    ++j;
                    continue;
                }
                const qsizetype close = j;
                while (j < n && text[j] == u'`')
                    ++j;
                if (j - close == width) {
                    add(ranges, open, j);
                    i = j;
                    break;
                }
            }
            continue;
        }
        if (c == u']' && i + 1 < n && (text[i + 1] == u'(' || text[i + 1] == u':')) {
            const qsizetype start = i + 2;
            qsizetype j = start;
            if (text[i + 1] == u':') {
                // A reference definition: the rest of its line.
                while (j < n && text[j] != u'\n')
                    ++j;
            } else {
                // To the closing parenthesis, titles included; unclosed, to the run's end.
                int depth = 1;
                QChar quote;
                for (; j < n && text[j] != u'\n'; ++j) {
                    const QChar d = text[j];
                    if (!quote.isNull()) {
                        if (d == quote)
                            quote = QChar();
                    } else if (d == u'\\') {
                        ++j;
                    } else if ((d == u'"' || d == u'\'') && j > start && isSpace(text[j - 1])) {
                        quote = d;
                    } else if (d == u'(') {
                        ++depth;
                    } else if (d == u')' && --depth == 0) {
                        break;
                    }
                }
                if (j >= n || text[j] != u')')
                    j = runEnd(text, start);
            }
            add(ranges, start, std::min(j + 1, n));
            i = j + 1;
            continue;
        }
        if (c == u'<') {
            // An autolink: no space inside, and a scheme or an e-mail address.
            qsizetype j = i + 1;
            bool address = false;
            while (j < n && text[j] != u'>' && text[j] != u'<' && !isSpace(text[j])) {
                address = address || text[j] == u':' || text[j] == u'@';
                ++j;
            }
            if (j < n && text[j] == u'>' && address) {
                add(ranges, i, j + 1);
                i = j + 1;
                continue;
            }
            ++i;
            continue;
        }
        if (!isSpace(c) && (i == 0 || isSpace(text[i - 1]))) {
            const qsizetype end = runEnd(text, i);
            const QStringView run = text.mid(i, end - i);
            if (isAddress(run)) {
                add(ranges, i, end);
                i = end;
                continue;
            }
        }
        ++i;
    }
    return ranges;
}

bool overlaps(const Ranges &ranges, qsizetype start, qsizetype end)
{
    const auto after = std::upper_bound(ranges.cbegin(), ranges.cend(), start,
                                        [](qsizetype at, const auto &r) { return at < r.second; });
    return after != ranges.cend() && after->first < end;
}

// The parts covered by exactly one of two range lists.
Ranges symmetricDifference(const Ranges &a, const Ranges &b)
{
    std::vector<std::pair<qsizetype, int>> edges;
    for (const Ranges *list : {&a, &b}) {
        for (const auto &[start, end] : *list) {
            edges.emplace_back(start, 1);
            edges.emplace_back(end, -1);
        }
    }
    std::sort(edges.begin(), edges.end());
    Ranges result;
    int depth = 0;
    qsizetype from = 0;
    for (const auto &[at, step] : edges) {
        if (depth == 1)
            add(result, from, at);
        depth += step;
        from = at;
    }
    return result;
}

} // namespace

void SpellChecker::checkWords(const QString &text, qsizetype from, qsizetype to, const Ranges &skipped,
                              QList<Word> &result) const
{
    if (to <= from)
        return;
    const QString part = text.mid(from, to - from);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Word, part);
    qsizetype start = 0;
    while (true) {
        const qsizetype end = finder.toNextBoundary();
        if (end < 0)
            break;
        if (finder.boundaryReasons() & QTextBoundaryFinder::EndOfItem) {
            const QStringView word = QStringView(part).mid(start, end - start);
            bool letters = false;
            bool digits = false;
            for (const QChar c : word) {
                letters = letters || c.isLetter();
                digits = digits || c.isDigit();
            }
            // Numbers and words mixed with digits are not the dictionary's business.
            if (letters && !digits && !overlaps(skipped, from + start, from + end) && !isCorrect(word.toString()))
                result.append({int(from + start), int(end - start)});
        }
        start = end;
    }
}

QList<SpellChecker::Word> SpellChecker::misspelledWords(const QString &text) const
{
    QList<Word> result;
    if (!m_dict || text.isEmpty())
        return result;
    checkWords(text, 0, text.size(), skippedRanges(text), result);
    return result;
}

QList<SpellChecker::Word> SpellChecker::misspelledWords(const QString &text, const QString &before,
                                                        const QList<Word> &wordsBefore) const
{
    if (!m_dict || text.isEmpty())
        return {};
    // The edit: what lies between the common start and the common end.
    const qsizetype shorter = std::min(text.size(), before.size());
    qsizetype head = 0;
    while (head < shorter && text[head] == before[head])
        ++head;
    qsizetype tail = 0;
    while (tail < shorter - head && text[text.size() - 1 - tail] == before[before.size() - 1 - tail])
        ++tail;
    const qsizetype delta = text.size() - before.size();
    const qsizetype editEnd = text.size() - tail; // in the new text

    // Stretches to check again: the edit, and where skipping changed (the old ranges
    // moved to the new text's positions), each widened to whole runs of non-space
    // characters, since no word reaches across a space.
    const Ranges skipped = skippedRanges(text);
    Ranges moved;
    for (auto [start, end] : skippedRanges(before)) {
        const auto map = [&](qsizetype at) { return at <= head ? at : at >= before.size() - tail ? at + delta : editEnd; };
        add(moved, map(start), map(end));
    }
    Ranges dirty = symmetricDifference(skipped, moved);
    dirty.append({head, editEnd});
    std::sort(dirty.begin(), dirty.end());
    Ranges stretches;
    for (auto [start, end] : dirty) {
        start = std::clamp<qsizetype>(start, 0, text.size());
        end = std::clamp<qsizetype>(end, start, text.size());
        while (start > 0 && !isSpace(text[start - 1]))
            --start;
        // A stretch reaches past the character after it: an edit at a word's end changes that word.
        end = runEnd(text, std::min(end + (end < text.size() && !isSpace(text[end]) ? 1 : 0), text.size()));
        add(stretches, start, end);
    }

    QList<Word> result;
    auto stretch = stretches.cbegin();
    for (const Word &old : wordsBefore) {
        qsizetype start = old.start;
        if (start >= before.size() - tail)
            start += delta;
        else if (start + old.length > head)
            continue; // in the edit
        const qsizetype end = start + old.length;
        for (; stretch != stretches.cend() && stretch->second <= start; ++stretch)
            checkWords(text, stretch->first, stretch->second, skipped, result);
        if (stretch != stretches.cend() && stretch->first < end)
            continue; // checked again
        result.append({int(start), old.length});
    }
    for (; stretch != stretches.cend(); ++stretch)
        checkWords(text, stretch->first, stretch->second, skipped, result);
    return result;
}

QStringList SpellChecker::suggestions(const QString &word) const
{
    QStringList result;
    if (!m_dict || word.isEmpty())
        return result;
    const QByteArray utf8 = word.toUtf8();
    size_t count = 0;
    char **list = m_enchant->enchant_dict_suggest(m_dict, utf8.constData(), utf8.size(), &count);
    if (!list)
        return result;
    for (size_t i = 0; i < count; ++i)
        result.append(QString::fromUtf8(list[i]));
    m_enchant->enchant_dict_free_string_list(m_dict, list);
    return result;
}
