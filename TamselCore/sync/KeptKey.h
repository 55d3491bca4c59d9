#pragma once

#include "crypto/RecoveryKey.h"
#include "journal/LocalDate.h"
#include "sync/SyncRecords.h"

#include <QByteArray>
#include <QString>
#include <optional>
#include <vector>

// A recovery key that a new backup or a key replacement made here. The keyring keeps it
// (with what finishing its change needs, never the passphrase) from before its record is
// sent until the person has confirmed keeping it and the service has said whether it
// holds it. Its state says where that story stands; the states and the steps between
// them are in README.md beside this file.
struct KeptKey {
    enum class Kind { newBackup, rotation };

    enum class State {
        kept,       // kept; nothing of it is known to have reached the service
        answerLost, // an upload of its record lost its answer: the service may hold it, or not
        held,       // the service took its record: in force, unless replaced since
        shown,      // on screen, and the person has not confirmed keeping it
        unchecked,  // the person confirmed keeping it while the service could not be asked
        confirmed,  // the person confirmed keeping it; kept until its new backup is set up here
    };

    // What the last look at the service learnt of it (in this run).
    enum class Check {
        confirmed,   // the service's record opens with it
        sessionEnded, // the service refused the kept session (401)
        unreachable, // the service could not be asked
        backupOff,   // backup was turned off here, so no session was kept to ask with
        // The record does not open with it: the earlier passphrase and key are in force.
        notInForce,
        // As notInForce, but the record was replaced since the change was made (by another
        // computer): the keys set there are in force.
        replacedElsewhere,
        // As confirmed, but setting up its new backup here failed: done when the keyring
        // answers, or at the next start.
        inForceNotSetUp,
    };

    Kind kind = Kind::rotation;
    QString userId;
    QString serverUrl;
    QString email;
    QString token; // the session to ask the service with; empty once backup was turned off
    RecoveryKey key;
    BackupScope scope = BackupScope::allHistory; // a new backup's choice of what to back up
    std::optional<LocalDate> startDate;
    std::optional<qint64> baseVersion; // the key version the change replaced (0: a new backup)
    State state = State::kept;
    // An upload of its record lost its answer (said whenever the key is shown).
    bool answerLost = false;
    std::optional<Check> check; // not kept in the keyring

    bool newBackup() const { return kind == Kind::newBackup; }
    // Moves on to `to` unless the key is there or further already: the states only move
    // forward, in the order declared (unchecked may still become confirmed). Moving to
    // answerLost marks the answer as lost in any state.
    void moveTo(State to);
    // The person has seen it: when the service turns out not to hold it, that is said.
    bool seenByThePerson() const { return int(state) >= int(State::shown); }

    // The keyring item's text: a JSON list of objects with "kind", "userId", "serverUrl",
    // "email", "token" (absent once turned off), "recoveryKey", "scope", "startDate",
    // "baseVersion" and the marks "answerLost", "shown" and "shownUnchecked".
    static QByteArray listText(const std::vector<KeptKey> &keys);
    // The entries that name a recovery key; an item that does not parse is an empty list.
    static std::vector<KeptKey> parseList(const QByteArray &text);

    friend bool operator==(const KeptKey &, const KeptKey &) = default;
};
