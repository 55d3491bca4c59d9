#pragma once

#include <QFuture>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

struct str_enchant_broker;
struct str_enchant_dict;

// Checks words against an Enchant dictionary. Without the Enchant library or a dictionary
// it is unavailable and finds nothing misspelled. The library is opened by the checker, on
// the thread that makes it, not when the program starts.
class SpellChecker final {
public:
    struct Word {
        int start = 0;  // UTF-16 units into the text
        int length = 0;
        friend bool operator==(const Word &, const Word &) = default;
    };

    static constexpr const char *enchantLibrary = "libenchant-2.so.2";

    // Uses the first of these languages (e.g. "en_US") that has a dictionary, through the
    // Enchant library of this file name.
    explicit SpellChecker(const QStringList &languages, const char *library = enchantLibrary);
    ~SpellChecker();
    SpellChecker(const SpellChecker &) = delete;
    SpellChecker &operator=(const SpellChecker &) = delete;

    // The user's locale, falling back to en_US; made once and shared. Reading a dictionary
    // takes a while, so it is made on a worker thread, started by the first call.
    static QFuture<const SpellChecker *> forUserLocale();

    bool isAvailable() const { return m_dict != nullptr; }
    QString language() const { return m_language; }

    bool isCorrect(const QString &word) const;
    // The misspelled words of a paragraph, in order. Addresses are not words: bare URLs
    // (scheme://…, www.…), e-mail addresses, inline code, link destinations with their
    // titles and autolinks (<…>) are skipped.
    QList<Word> misspelledWords(const QString &text) const;
    // The same, for a text that was `before` with these misspelled words (this checker's
    // answer for it): only the stretches of words the edit touched, and those whose
    // skipping it changed, are checked again.
    QList<Word> misspelledWords(const QString &text, const QString &before, const QList<Word> &wordsBefore) const;
    QStringList suggestions(const QString &word) const;

private:
    void checkWords(const QString &text, qsizetype from, qsizetype to, const QList<std::pair<qsizetype, qsizetype>> &skipped,
                    QList<Word> &result) const;

    struct Enchant;
    std::unique_ptr<const Enchant> m_enchant; // the library's functions, null without it
    str_enchant_broker *m_broker = nullptr;
    str_enchant_dict *m_dict = nullptr;
    QString m_language;
    mutable QHash<QString, bool> m_known; // checked on every restyle, so remembered
};
