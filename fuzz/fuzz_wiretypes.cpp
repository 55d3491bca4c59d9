// The sync service's answers: the key envelopes, a page of changes, a revision.
#include "FuzzInput.h"

#include "journal/DecodingError.h"
#include "journal/JsonReader.h"
#include "service/SyncWireTypes.h"

#include <concepts>
#include <nlohmann/json.hpp>

namespace {

template <typename T>
void read(const nlohmann::json &json)
{
    try {
        const T value = json.get<T>();
        // What was read is written back and read again unchanged.
        if constexpr (std::equality_comparable<T>)
            FUZZ_REQUIRE(nlohmann::json(value).get<T>() == value);
    } catch (const nlohmann::json::exception &) {
    } catch (const DecodingError &) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    nlohmann::json json;
    const char *text = reinterpret_cast<const char *>(data);
    try {
        json = nlohmann::json::parse(text, text + size);
    } catch (const nlohmann::json::exception &) {
        // Refused by the direct reader too, with the library's message.
        try {
            JsonRead::parse(text, text + size);
            FUZZ_REQUIRE(false);
        } catch (const nlohmann::json::exception &) {
        }
        return 0;
    }
    // Taken by the direct reader as the same value.
    const nlohmann::json direct = JsonRead::parse(text, text + size);
    FUZZ_REQUIRE(direct == json && direct.dump() == json.dump());
    try {
        JsonRead::requireObject(json);
    } catch (const nlohmann::json::exception &) {
        return 0;
    } catch (const DecodingError &) {
        return 0;
    }
    read<KeyEnvelopes>(json);
    read<ChangesPage>(json);
    read<RemoteRevision>(json);
    return 0;
}
