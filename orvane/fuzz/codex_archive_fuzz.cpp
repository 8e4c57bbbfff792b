// The Codex archive's cache file: the strict reader (what it reads writes back into a document
// that reads the same), and the file read as a load reads it, with its lists kept stored until
// a merge, a listing, a search or a continued read asks for them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "codex/archive.hpp"
#include "fuzz_files.hpp"

namespace archive = orvane::codex::archive;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (const auto decoded = archive::decode_cache(bytes)) {
        if (const auto text = archive::encode_cache(*decoded)) {
            const auto again = archive::decode_cache(*text);
            if (!again || archive::encode_cache(*again) != text) std::abort();
        }
    }

    const auto path = orvane::fuzzing::scratch().write(archive::CACHE_FILE_NAME, bytes);
    auto cache = archive::read_cache_file(path);
    for (const auto& snapshot : archive::merge_listing(cache)) (void)archive::listing_snapshot(snapshot);
    for (const auto& snapshot : archive::merge_all(cache)) (void)archive::search_rollout(snapshot, "a", true, false);
    for (auto& [name, entry] : cache.files) {
        (void)archive::full_snapshot(entry);
        (void)archive::decode_stored(entry);
    }
    (void)archive::trim_message_cache(cache);
    (void)archive::encode_cache(cache);
    return 0;
}
