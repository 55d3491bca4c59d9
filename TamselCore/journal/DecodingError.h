#pragma once

#include <stdexcept>
#include <string>

// A stored row or a JSON document that does not read back as the value it should
// hold. Nothing is ever defaulted in its place.
class DecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
