/*
 * Builds what()'s text once from the status, e.g. "KeychainError(status: -128)".
 */
#include "KeychainError.h"

KeychainError::KeychainError(qint32 status) : m_status(status), m_text("KeychainError(status: " + std::to_string(status) + ")")
{
}
