// The JSON form of a State (day files and JSON answers) and day-file naming.
#pragma once

#include <string>
#include <string_view>

#include "result.h"
#include "state.h"

namespace fm {

// Compact JSON in the exact day-file form; fails only on a non-finite number.
Result<std::string> encodeState(const State& state);
// Decodes into a fresh State; fails on any malformed or mistyped input.
Result<State> decodeState(std::string_view json);
// The same decoding and the same refusals, but every process is left without
// its peers: for totals, at a fraction of the memory and time.
Result<State> decodeStateWithoutPeers(std::string_view json);

// JSON text pieces shared with the web answers.
void appendJsonString(std::string& out, std::string_view text);
// ECMAScript number-to-string form; false for NaN or infinity.
bool appendJsonNumber(std::string& out, double value);

// The data folder: <localAppData>/FlowMeridian/history, or under the
// per-user cache folder when localAppData is empty; cleaned.
std::string dataFolder(const std::string& localAppData, const std::string& cacheFolder);
std::string dayFileName(const std::string& day);  // day + ".json"

}  // namespace fm
