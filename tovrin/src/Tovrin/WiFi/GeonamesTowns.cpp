/*
 * Searches the geonames library's cities by name, or lists them all, as plain Town values that own
 * their text. A search blocks the calling thread, and another thread can stop it through the
 * Cancellation it was given. Both ways turn city indices into towns one by one with the same
 * helper.
 */
#include "Tovrin/WiFi/GeonamesTowns.hpp"

#include <geonames.h>

namespace tovrin::geonames {

namespace {

// A null string becomes an empty one, as std::string must not be built from null.
std::string text(const gchar* value) { return value == nullptr ? std::string() : std::string(value); }

Town town(gint index)
{
    GeonamesCity* city = geonames_get_city(index);
    if (city == nullptr) {
        return {};
    }
    Town result{text(geonames_city_get_name(city)),      text(geonames_city_get_state(city)),
                text(geonames_city_get_country(city)),   geonames_city_get_latitude(city),
                geonames_city_get_longitude(city),       geonames_city_get_population(city)};
    // The strings were copied into the Town above, so the city can go now.
    geonames_city_free(city);
    return result;
}

}  // namespace

Cancellation::Cancellation() : handle_(g_cancellable_new()) {}
Cancellation::~Cancellation() { g_object_unref(static_cast<GCancellable*>(handle_)); }
void Cancellation::cancel() { g_cancellable_cancel(static_cast<GCancellable*>(handle_)); }

QueryResult query(const std::string& text, const Cancellation& cancellation)
{
    QueryResult result;
    guint length = 0;
    GError* error = nullptr;
    auto* cancellable = static_cast<GCancellable*>(cancellation.handle());
    gint* indices = geonames_query_cities_sync(text.c_str(), GEONAMES_QUERY_DEFAULT, &length, cancellable, &error);
    // A cancelled search also comes back as an error, so it sets both flags and leaves the towns
    // empty.
    if (error != nullptr) {
        result.failed = true;
        result.cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        g_error_free(error);
        g_free(indices);
        return result;
    }
    // A cancel that comes too late to stop the search still sets this flag, with failed false and
    // the towns filled in.
    result.cancelled = g_cancellable_is_cancelled(cancellable);
    result.towns.reserve(length);
    for (guint i = 0; i < length; ++i) {
        result.towns.push_back(town(indices[i]));
    }
    g_free(indices);
    return result;
}

std::shared_ptr<const std::vector<Town>> allTowns()
{
    // A local static is initialised once, and threads that call meanwhile wait for it.
    static const std::shared_ptr<const std::vector<Town>> towns = [] {
        auto list = std::make_shared<std::vector<Town>>();
        const gint count = geonames_get_n_cities();
        list->reserve(static_cast<std::size_t>(count > 0 ? count : 0));
        for (gint i = 0; i < count; ++i) {
            list->push_back(town(i));
        }
        return list;
    }();
    return towns;
}

}  // namespace tovrin::geonames
