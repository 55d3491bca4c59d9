#pragma once

#include <QtGlobal>
#include <exception>
#include <string>

// The keychain (Secret Service) refused a call; status is the code it returned.
// Never carries the secret or the item's name.
class KeychainError : public std::exception {
public:
    explicit KeychainError(qint32 status);

    qint32 status() const { return m_status; }
    const char *what() const noexcept override { return m_text.c_str(); }

    friend bool operator==(const KeychainError &a, const KeychainError &b) { return a.m_status == b.m_status; }

private:
    qint32 m_status;
    std::string m_text;
};
