#pragma once
// What the agent-neutral session model asks of Claude Code: its two detection backends, the
// steps that enrich one session (claude/session_steps), and the names, titles, records and
// statuses the reported Session carries.

#include "claude/custom_names.hpp"
#include "claude/conversation.hpp"
#include "claude/detector.hpp"
#include "claude/detector_cli.hpp"
#include "claude/hidden_sessions.hpp"
#include "claude/parser.hpp"
#include "claude/session_steps.hpp"
#include "claude/status.hpp"
#include "claude/summary.hpp"
#include "claude/teammates.hpp"
