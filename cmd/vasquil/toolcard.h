// The tool card: a JSON description of the running service ("corvalen.json") in the registry
// folder shared by the maker's tools, so that other local programs can find the service.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vasquil {

// The built-in tool description (static/tool.json, served at "/tool.json"), or
// {"spec":"tool-card/0.1","id":"corvalen"} when the build carries none.
std::string_view builtinToolDescription();

// $LOCALAPPDATA/NorvickTools/registry when LOCALAPPDATA is set, else
// ~/.local/share/norvick-tools/registry; empty when there is no home folder either.
std::string registryDir();

// Writes the card for the service at `address` ("http://127.0.0.1:8765"): the built-in
// tool.json plus `address`, `pid` and `started_at`, keys sorted, written to a temporary name
// and renamed, as "corvalen.json" (the newest service's card) and as the service's own card
// "corvalen.services/PID.json" beside it. Returns the removal, which the service calls on every
// way out (a stop included) and which may be called any number of times: it removes the
// service's own card, and while "corvalen.json" is still the one written here it hands it to
// the newest service that still runs (another service's card is left alone), or deletes it
// when none runs; cards of services that ended without their removal are dropped then. No
// failure stops the service: without a card the removal does nothing.
std::function<void()> registerTool(const std::string& address);

}  // namespace vasquil
