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
    try {
        json = nlohmann::json::parse(data, data + size);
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
