#pragma once
// The Claude Code records that detected and reported sessions carry: the session status, the
// teammate link and the hidden child sessions of the diagnostics.

#include "claude/hidden_sessions.hpp"
#include "claude/status.hpp"
#include "claude/teammates.hpp"
