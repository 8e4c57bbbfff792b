#pragma once
// The world's towns from Debian's libgeonames: a name search and the whole
// list. Kept apart from Qt because GLib's headers clash with Qt's keywords.
//
// Thread-safe: queries run on worker threads; the list is read once.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tovrin::geonames {

struct Town {
    std::string name;
    std::string region;   // state or province; may be empty
    std::string country;  // may be empty
    double latitude = 0;
    double longitude = 0;
    std::uint32_t population = 0;
};

// Cancels a running query from another thread.
class Cancellation {
public:
    Cancellation();
    ~Cancellation();
    Cancellation(const Cancellation&) = delete;
    Cancellation& operator=(const Cancellation&) = delete;
    void cancel();
    void* handle() const { return handle_; }

private:
    void* handle_;  // GCancellable
};

struct QueryResult {
    std::vector<Town> towns;  // in the library's order
    bool failed = false;      // the library reported an error (cancelled included)
    bool cancelled = false;
};

QueryResult query(const std::string& text, const Cancellation& cancellation);

// Every town of the data, read on first use and kept.
std::shared_ptr<const std::vector<Town>> allTowns();

}  // namespace tovrin::geonames
