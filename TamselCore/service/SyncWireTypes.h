#pragma once

#include "crypto/KeyEnvelope.h"

#include <QString>
#include <QUuid>
#include <QtGlobal>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <variant>
#include <vector>

// The values that the sync service's operations take and return. Their JSON forms read
// by the service's rules: members may come in any order, unknown members are ignored,
// and a required member that is missing, null or of the wrong JSON type throws
// DecodingError for the whole body.

// The result of a successful sign-in.
struct AuthSession {
    QString token;  // sent as the bearer token of later requests
    QString userId; // the service's identifier of the user
    QString email;  // the address as the service reports it

    friend bool operator==(const AuthSession &, const AuthSession &) = default;
};

// The account's key record on the service.
struct KeyEnvelopes {
    qint64 version = 0;
    KeyEnvelope passphraseEnvelope;
    KeyEnvelope recoveryEnvelope;

    friend bool operator==(const KeyEnvelopes &, const KeyEnvelopes &) = default;
};

// One stored revision of one day, as the change feed and an upload conflict report it.
struct RemoteRevision {
    QString entryKey;
    qint64 revision = 0;
    qint64 changeId = 0;
    qint64 formatVersion = 0;
    QString nonce;      // Base64
    QString ciphertext; // Base64, tag included
    QString deviceId;
    std::optional<QUuid> operationId;

    friend bool operator==(const RemoteRevision &, const RemoteRevision &) = default;
};

// One page of the change feed.
struct ChangesPage {
    std::vector<RemoteRevision> changes;
    qint64 cursor = 0;
    bool hasMore = false;
};

// One encrypted day to be uploaded; the client builds the request body from it.
struct EntryUpload {
    QString entryKey;
    QUuid operationId;
    qint64 baseRevision = 0;
    qint64 formatVersion = 0;
    QString nonce;
    QString ciphertext;
};

// The outcome of an upload that the service answered.
struct UploadResult {
    struct Accepted {
        qint64 revision = 0;
        friend bool operator==(const Accepted &, const Accepted &) = default;
    };
    // Absent head: the service holds no revision of the day.
    struct Conflict {
        std::optional<RemoteRevision> head;
        friend bool operator==(const Conflict &, const Conflict &) = default;
    };

    std::variant<Accepted, Conflict> outcome;

    static UploadResult accepted(qint64 revision) { return UploadResult{Accepted{revision}}; }
    static UploadResult conflict(std::optional<RemoteRevision> head) { return UploadResult{Conflict{std::move(head)}}; }

    const Accepted *asAccepted() const { return std::get_if<Accepted>(&outcome); }
    const Conflict *asConflict() const { return std::get_if<Conflict>(&outcome); }

    friend bool operator==(const UploadResult &, const UploadResult &) = default;
};

// A RemoteRevision without operationId is written without the member; one with it
// writes the UUID as upper-case text.
void to_json(nlohmann::json &json, const KeyEnvelopes &envelopes);
void from_json(const nlohmann::json &json, KeyEnvelopes &envelopes);
void to_json(nlohmann::json &json, const RemoteRevision &revision);
void from_json(const nlohmann::json &json, RemoteRevision &revision);
void to_json(nlohmann::json &json, const ChangesPage &page);
void from_json(const nlohmann::json &json, ChangesPage &page);

