/*
 * Flattens the Codex archive's listing into cost records: the outer loop takes a thread, the inner
 * one its token days, and each day becomes one record. What belongs to the thread, such as its
 * project and session name, is worked out once and copied into every record; the day's own texts
 * are moved out, which the by-value listing permits.
 */
#include "cost/codex_records.hpp"

#include "codex/titles.hpp"
#include "cost/prices.hpp"

namespace orvane::cost {

std::vector<SessionCostRecord> codex_cost_records(std::vector<codex::archive::CodexRolloutSnapshot> listing) {
    using session::source::AgentKind;
    std::vector<SessionCostRecord> records;
    for (auto& thread : listing) {
        if (thread.agent_kind == AgentKind::Internal) continue;
        if (thread.token_days.empty()) continue;
        const std::string project_name = project_name_of(thread.cwd);
        const auto title = codex::get_cached_codex_thread_title(thread.thread_id);
        // A cached title is kept at full length; only the fallback is cut, to 40 characters and an
        // ellipsis.
        const std::string session_name = title ? *title : short_name(thread.display, 40);
        for (auto& day : thread.token_days) {
            const auto& u = day.usage;
            // Must come before day.model is moved into the record below, or the lookup would see a
            // moved-from id.
            const auto cost = estimate_codex_cost(day.model, u.input_tokens, u.cached_input_tokens, u.output_tokens);
            SessionCostRecord r;
            r.sessionId = thread.thread_id;
            r.project = thread.cwd;
            r.projectName = project_name;
            r.model = std::move(day.model);
            r.provider = "codex";
            r.surface = std::string(session::source::json_name(thread.surface));
            r.agentKind = std::string(session::source::json_name(thread.agent_kind));
            r.cost = cost.value_or(0.0);
            r.costAvailable = cost.has_value();
            r.inputTokens = u.input_tokens;
            r.cachedInputTokens = u.cached_input_tokens;
            r.outputTokens = u.output_tokens;
            r.reasoningOutputTokens = u.reasoning_output_tokens;
            r.totalTokens = u.total_tokens;
            r.timestamp = std::move(day.timestamp);
            r.date = std::move(day.date);
            r.sessionName = session_name;
            records.push_back(std::move(r));
        }
    }
    return records;
}

}  // namespace orvane::cost
