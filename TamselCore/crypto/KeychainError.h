#pragma once

#include <QtGlobal>
#include <exception>
#include <string>

// The keychain (Secret Service) refused a call; status is the code it returned, or one of
// the statuses below. Never carries the secret or the item's name.
class KeychainError : public std::exception {
public:
    // The item is there, but its collection is locked and stayed so.
    static constexpr qint32 itemLocked = -128;
    // The keyring did not answer in time (a daemon that hangs, a prompt left open).
    static constexpr qint32 noAnswer = -129;
    // No Secret Service is running on the session bus, and none can be started.
    static constexpr qint32 serviceNotAvailable = -25291;
    // The Secret Service has no default collection to add items to.
    static constexpr qint32 noDefaultKeyring = -25307;

    explicit KeychainError(qint32 status);

    qint32 status() const { return m_status; }
    const char *what() const noexcept override { return m_text.c_str(); }

    friend bool operator==(const KeychainError &a, const KeychainError &b) { return a.m_status == b.m_status; }

private:
    qint32 m_status;
    std::string m_text;
};
