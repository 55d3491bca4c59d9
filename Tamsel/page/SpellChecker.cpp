#include "SpellChecker.h"

#include <QLocale>
#include <QTextBoundaryFinder>

#include <enchant.h>

SpellChecker::SpellChecker(const QStringList &languages)
{
    m_broker = enchant_broker_init();
    if (!m_broker)
        return;
    for (const QString &language : languages) {
        const QByteArray tag = language.toUtf8();
        if (tag.isEmpty() || !enchant_broker_dict_exists(m_broker, tag.constData()))
            continue;
        m_dict = enchant_broker_request_dict(m_broker, tag.constData());
        if (m_dict) {
            m_language = language;
            break;
        }
    }
}

SpellChecker::~SpellChecker()
{
    if (m_dict)
        enchant_broker_free_dict(m_broker, m_dict);
    if (m_broker)
        enchant_broker_free(m_broker);
}

SpellChecker &SpellChecker::forUserLocale()
{
    static SpellChecker checker(QStringList{QLocale::system().name(), QStringLiteral("en_US")});
    return checker;
}

bool SpellChecker::isCorrect(const QString &word) const
{
    if (!m_dict || word.isEmpty())
        return true;
    if (const auto known = m_known.constFind(word); known != m_known.cend())
        return *known;
    const QByteArray utf8 = word.toUtf8();
    // A negative answer is an error of the dictionary, not a misspelling.
    const bool correct = enchant_dict_check(m_dict, utf8.constData(), utf8.size()) <= 0;
    if (m_known.size() > 50000)
        m_known.clear();
    m_known.insert(word, correct);
    return correct;
}

QList<SpellChecker::Word> SpellChecker::misspelledWords(const QString &text) const
{
    QList<Word> result;
    if (!m_dict || text.isEmpty())
        return result;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Word, text);
    qsizetype start = 0;
    while (true) {
        const qsizetype end = finder.toNextBoundary();
        if (end < 0)
            break;
        if (finder.boundaryReasons() & QTextBoundaryFinder::EndOfItem) {
            const QStringView word = QStringView(text).mid(start, end - start);
            bool letters = false;
            bool digits = false;
            for (const QChar c : word) {
                letters = letters || c.isLetter();
                digits = digits || c.isDigit();
            }
            // Numbers and words mixed with digits are not the dictionary's business.
            if (letters && !digits && !isCorrect(word.toString()))
                result.append({int(start), int(end - start)});
        }
        start = end;
    }
    return result;
}

QStringList SpellChecker::suggestions(const QString &word) const
{
    QStringList result;
    if (!m_dict || word.isEmpty())
        return result;
    const QByteArray utf8 = word.toUtf8();
    size_t count = 0;
    char **list = enchant_dict_suggest(m_dict, utf8.constData(), utf8.size(), &count);
    if (!list)
        return result;
    for (size_t i = 0; i < count; ++i)
        result.append(QString::fromUtf8(list[i]));
    enchant_dict_free_string_list(m_dict, list);
    return result;
}
