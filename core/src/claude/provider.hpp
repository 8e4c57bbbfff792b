#pragma once
// What the agent-neutral session model asks of Claude Code: its two detection backends, and
// what the enrichment of one session reads (transcripts, names, titles, hooks, permissions).

#include "claude/custom_names.hpp"
#include "claude/conversation.hpp"
#include "claude/detector.hpp"
#include "claude/detector_cli.hpp"
#include "claude/enrichment_caches.hpp"
#include "claude/files.hpp"
#include "claude/hooks.hpp"
#include "claude/parser.hpp"
#include "claude/permissions.hpp"
#include "claude/summary.hpp"
