#pragma once

#include <QString>
#include <exception>

struct LocalDate;

// The sentence a person reads for a failure of the backup: set-up, sign-in, unlock, key
// replacement, turning off, deleting, conflict review and the status line. Every error
// value of the system's own types gets a sentence that says what to do; a service error
// adds what the service said. A database error gets a sentence with its own text last;
// any other error from outside gives its own one-line description.
QString errorMessage(const std::exception &error);
QString errorMessage(const std::exception_ptr &error);
// A technical detail for the end of a message, on one line: " Details: text.", or nothing.
QString errorDetail(const QString &detail);
QString errorDetail(const std::exception &error);

// Why a day can't be backed up, for the backup status: the day, what keeps it back and
// what the person can do. reason is "size" or the reason of a failed payload check; an
// archived page can no longer be shortened.
QString blockedDayMessage(const LocalDate &day, const QString &reason, bool archived);
// The backup server refused a day's upload for good (a 4xx answer).
QString refusedDayMessage(const LocalDate &day, int status, const QString &serverText);
