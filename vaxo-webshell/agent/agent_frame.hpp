// Agent frames: one type letter, a big-endian 32-bit payload length, the payload.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent_io.hpp"

namespace vaxo::agent {

inline constexpr uint32_t agentMaxFramePayload = 33554432;
// First buffer step of a payload read; later steps double with what arrived.
inline constexpr size_t agentFrameReadStep = 65536;

inline constexpr char agentFrameBinary = 'B';
inline constexpr char agentFrameText = 'T';
inline constexpr char agentFrameInput = 'I';
inline constexpr char agentFrameGeneratedInput = 'G';
inline constexpr char agentFrameResize = 'R';
inline constexpr char agentFrameLock = 'L';
inline constexpr char agentFrameDetach = 'D';

// Header and payload in one write, the payload straight from the caller's
// buffer: a frame split in two writes wakes every relay on its way twice
// (the attach client, then the server), once for a header alone.
std::string writeAgentFrame(Writer& w, char frameType, std::string_view payload);

// Reads one frame into a fresh payload buffer of exactly the announced size.
std::string readAgentFrame(Reader& r, char& frameType, std::string& payload);

// Compact JSON object with sorted keys, as a "T" frame.
std::string writeAgentControlFrame(Writer& w, const nlohmann::json& payload);

// Compact JSON as the agent writes it on the wire: "<", ">", "&", U+2028 and
// U+2029 escaped; invalid UTF-8 replaced by U+FFFD.
std::string encodeCompactJSON(const nlohmann::json& v);
std::string encodeCompactJSON(const nlohmann::ordered_json& v);

}  // namespace vaxo::agent
