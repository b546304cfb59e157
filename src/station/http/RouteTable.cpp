/*
 * Linear scan for an exact method and path match; the first route added wins.
 */
#include "station/http/RouteTable.h"

namespace tavi {

const Route* RouteTable::find(const std::string& method, const std::string& path) const
{
    for (const Route& route : mRoutes)
        if (route.method == method && route.path == path) return &route;
    return nullptr;
}

} // namespace tavi
