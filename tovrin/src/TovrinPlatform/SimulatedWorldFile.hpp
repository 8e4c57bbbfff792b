#pragma once
// world.json of the simulated world: one JSON object whose top-level keys
// belong to different facilities. Readers take the whole object; a writer
// replaces the file atomically and keeps the keys it does not own. A person
// (or a test) sets the world by editing the file: a save that lands while a
// writer replaces it is never written over, the change is applied to it.

#include "TovrinPlatform/WorldFileReplacement.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <functional>
#include <string>

namespace tovrin {

class SimulatedWorldFile {
public:
    explicit SimulatedWorldFile(std::string folder);

    const std::string& path() const { return path_; }

    // The world; an empty object when there is no file. A file that cannot be
    // read or is not a JSON object is an error with a description, and is
    // left as it is.
    tl::expected<nlohmann::json, std::string> read() const;
    // Replaces one top-level key, keeping the others. Refuses (and leaves the
    // file alone) when the present file is damaged.
    tl::expected<void, std::string> replace(const std::string& key, const nlohmann::json& value) const;
    // Applies `change` to the world and writes it, as replace does; writes
    // nothing when `change` returns false.
    tl::expected<void, std::string> update(const std::function<bool(nlohmann::json&)>& change) const;

private:
    std::string folder_;
    std::string path_;
};

}  // namespace tovrin
