/*
 * Turns the kept recovery keys into the keyring item's JSON text and back, and moves a kept key's
 * state forward. listText builds one object per key with entryOf. parseList reads them back,
 * keeping only the entries whose recovery key parses. stateOf rebuilds a state from the stored
 * marks, so states other than those marks come back as kept or answerLost.
 */
#include "sync/KeptKey.h"

#include <nlohmann/json.hpp>
#include <exception>

namespace {

using json = nlohmann::json;

// A missing field or one that is not a string gives an empty QString; for example, an absent
// "token" reads as the empty session of a turned-off key.
QString textOf(const json &entry, const char *name)
{
    const auto it = entry.find(name);
    return it != entry.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// Only a boolean true counts; a string "true" or the number 1 reads as false.
bool flagOf(const json &entry, const char *name)
{
    const auto it = entry.find(name);
    return it != entry.end() && it->is_boolean() && it->get<bool>();
}

// Only the marks kept across runs; the others fall back to the state they came from, and
// a start asks the service again.
KeptKey::State stateOf(const json &entry)
{
    if (flagOf(entry, "shownUnchecked"))
        return KeptKey::State::unchecked;
    if (flagOf(entry, "shown"))
        return KeptKey::State::shown;
    if (flagOf(entry, "answerLost"))
        return KeptKey::State::answerLost;
    return KeptKey::State::kept;
}

json entryOf(const KeptKey &kept)
{
    json entry = {
        {"kind", kept.newBackup() ? "newBackup" : "rotation"},
        {"userId", kept.userId.toStdString()},
        {"serverUrl", kept.serverUrl.toStdString()},
        {"email", kept.email.toStdString()},
        {"recoveryKey", kept.key.description().toStdString()},
        {"scope", rawValue(kept.scope).toStdString()},
        {"startDate", kept.startDate ? json(kept.startDate->description().toStdString()) : json(nullptr)},
    };
    // Turning off removes the session; a kept key without one never turns backup on.
    if (!kept.token.isEmpty())
        entry["token"] = kept.token.toStdString();
    // Written only when set; an absent field parses back as no base version.
    if (kept.baseVersion)
        entry["baseVersion"] = *kept.baseVersion;
    // A held key whose answer was lost is written with this mark and reads back as answerLost, not
    // held.
    if (kept.answerLost || kept.state == KeptKey::State::answerLost)
        entry["answerLost"] = true;
    if (kept.state == KeptKey::State::shown)
        entry["shown"] = true;
    if (kept.state == KeptKey::State::unchecked)
        entry["shownUnchecked"] = true;
    return entry;
}

} // namespace

// Example: from shown, moveTo(held) leaves the state shown, since held comes earlier in the
// declaration; moveTo(answerLost) also leaves it shown but sets the flag.
void KeptKey::moveTo(State to)
{
    if (to == State::answerLost)
        answerLost = true;
    if (int(to) > int(state))
        state = to;
}

QByteArray KeptKey::listText(const std::vector<KeptKey> &keys)
{
    json list = json::array();
    for (const KeptKey &kept : keys)
        list.push_back(entryOf(kept));
    return QByteArray::fromStdString(list.dump());
}

std::vector<KeptKey> KeptKey::parseList(const QByteArray &text)
{
    // Parsing without exceptions: text that is not JSON gives a discarded value, which is not an
    // array, so the result is an empty list.
    const json list = json::parse(text.toStdString(), nullptr, false);
    std::vector<KeptKey> keys;
    if (!list.is_array())
        return keys;
    for (const json &entry : list) {
        if (!entry.is_object())
            continue;
        KeptKey kept;
        try {
            kept.key = RecoveryKey::parsing(textOf(entry, "recoveryKey"));
        } catch (const std::exception &) {
            continue; // opens nothing: dropped with the next change to the list
        }
        // Any other kind, or none, reads as a rotation.
        kept.kind = textOf(entry, "kind") == QLatin1String("newBackup") ? Kind::newBackup : Kind::rotation;
        kept.userId = textOf(entry, "userId");
        kept.serverUrl = textOf(entry, "serverUrl");
        kept.email = textOf(entry, "email");
        kept.token = textOf(entry, "token");
        // An unknown or missing scope falls back to allHistory.
        kept.scope = backupScopeFromRawValue(textOf(entry, "scope")).value_or(BackupScope::allHistory);
        kept.startDate = LocalDate::fromString(textOf(entry, "startDate"));
        const auto base = entry.find("baseVersion");
        // Only an integer number is taken; any other type leaves the base version unset.
        if (base != entry.end() && base->is_number_integer())
            kept.baseVersion = base->get<qint64>();
        kept.state = stateOf(entry);
        kept.answerLost = flagOf(entry, "answerLost");
        keys.push_back(std::move(kept));
    }
    return keys;
}
