/*
 * Converts the sync wire types to and from nlohmann JSON. Each from_json reads its members into a
 * fresh local value and moves it into the target only after every member was read. A throw from
 * any member therefore leaves the target as it was. ChangesPage reads each change through
 * RemoteRevision's from_json, and the key envelopes go through KeyEnvelope's own conversions.
 */
#include "SyncWireTypes.h"

#include "journal/DecodingError.h"
#include "journal/JsonReader.h"

#include <nlohmann/json.hpp>

using namespace JsonRead;

void to_json(nlohmann::json &json, const KeyEnvelopes &envelopes)
{
    // Resetting to an empty object means json ends with exactly these members, whatever it held
    // before.
    json = nlohmann::json::object();
    json["version"] = envelopes.version;
    json["passphraseEnvelope"] = envelopes.passphraseEnvelope;
    json["recoveryEnvelope"] = envelopes.recoveryEnvelope;
}

void from_json(const nlohmann::json &json, KeyEnvelopes &envelopes)
{
    KeyEnvelopes result;
    result.version = integer(required(json, "version"), "version");
    result.passphraseEnvelope = required(json, "passphraseEnvelope").get<KeyEnvelope>();
    result.recoveryEnvelope = required(json, "recoveryEnvelope").get<KeyEnvelope>();
    envelopes = std::move(result);
}

void to_json(nlohmann::json &json, const RemoteRevision &revision)
{
    json = nlohmann::json::object();
    // The QStrings go out as std::string, so each member becomes a JSON string.
    json["entryKey"] = revision.entryKey.toStdString();
    json["revision"] = revision.revision;
    json["changeId"] = revision.changeId;
    json["formatVersion"] = revision.formatVersion;
    json["nonce"] = revision.nonce.toStdString();
    json["ciphertext"] = revision.ciphertext.toStdString();
    json["deviceId"] = revision.deviceId.toStdString();
    // The member is written only when the revision has one, matching from_json, which accepts it
    // absent. The UUID is written without braces and in upper case.
    if (revision.operationId)
        json["operationId"] = revision.operationId->toString(QUuid::WithoutBraces).toUpper().toStdString();
}

void from_json(const nlohmann::json &json, RemoteRevision &revision)
{
    RemoteRevision result;
    // Each required member is checked for presence and for its JSON type before use, and its
    // member name goes into the error's text.
    result.entryKey = string(required(json, "entryKey"), "entryKey");
    result.revision = integer(required(json, "revision"), "revision");
    result.changeId = integer(required(json, "changeId"), "changeId");
    result.formatVersion = integer(required(json, "formatVersion"), "formatVersion");
    result.nonce = string(required(json, "nonce"), "nonce");
    result.ciphertext = string(required(json, "ciphertext"), "ciphertext");
    result.deviceId = string(required(json, "deviceId"), "deviceId");
    // operationId is the only member that may be left out; when it is present it must read as a
    // UUID.
    if (const auto *operationId = optional(json, "operationId"))
        result.operationId = uuid(*operationId, "operationId");
    revision = std::move(result);
}

void to_json(nlohmann::json &json, const ChangesPage &page)
{
    json = nlohmann::json::object();
    // changes is created as an array up front, so a page with no changes still writes [] and reads
    // back through the array check below.
    json["changes"] = nlohmann::json::array();
    for (const auto &change : page.changes)
        json["changes"].push_back(change);
    json["cursor"] = page.cursor;
    json["hasMore"] = page.hasMore;
}

void from_json(const nlohmann::json &json, ChangesPage &page)
{
    ChangesPage result;
    const auto &changes = required(json, "changes");
    // The array type is checked here before iterating. Iterating an object would yield its values,
    // and a string or number would yield itself as a single element, so neither may pass as a
    // list.
    if (!changes.is_array())
        throw DecodingError("Expected an array for member \"changes\"");
    result.changes.reserve(changes.size());
    for (const auto &change : changes)
        result.changes.push_back(change.get<RemoteRevision>());
    // cursor and hasMore are read after the changes, and a throw here still discards the whole
    // page.
    result.cursor = integer(required(json, "cursor"), "cursor");
    result.hasMore = boolean(required(json, "hasMore"), "hasMore");
    page = std::move(result);
}
