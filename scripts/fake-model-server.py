#!/usr/bin/env python3
"""A tiny stand-in for the Anthropic Messages API, for trying agents offline.

Listens on 127.0.0.1 and answers POST /v1/messages, streamed (SSE) when the
request says "stream": true, else as one JSON body. Replies:

- a prompt holding "BASH: <command>" gets one tool_use block for the Bash
  tool with that command (so the agent shows a permission prompt);
- a prompt holding "AGENT: <task>" gets one call of the Agent tool, which
  starts a sub-agent with that task as its prompt;
- a prompt holding "ASK" gets a text that ends with a question;
- a prompt holding "SLOW" gets its reply streamed over about 20 seconds;
- a tool result gets "Done: the command ran.";
- anything else gets "Hello from the fake model.".

It also answers POST /v1/chat/completions (the OpenAI Chat Completions API, as
Pi and other OpenAI-compatible clients use it), streamed when asked, with the
same prompts: "BASH: <command>" calls the offered tool named "bash" (or
"Bash") with {"command": ...}, "THINK" adds reasoning before the text, "ASK",
"SLOW" and tool results as above.

It also answers POST /v1/responses (the OpenAI Responses API, as Codex calls it),
streamed: "BASH: <command>" gets one exec_command call that asks for escalated
rights (so Codex asks for approval), "SLOW" a reply streamed over about 20
seconds, "AGENT: <task>" one spawn_agent call (a sub-agent with that task),
a tool output "Done: the command ran.", anything else a short text.

Usage: fake-model-server.py [--port N] [--log FILE]
Prints "listening on PORT" once ready (port 0 picks a free one).
"""
import argparse
import json
import re
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG = None
DUMP_DIR = None
LOG_LOCK = threading.Lock()


def log(entry):
    if LOG is None:
        return
    with LOG_LOCK:
        LOG.write(json.dumps(entry) + "\n")
        LOG.flush()


def text_of(content):
    if isinstance(content, str):
        return content
    parts = []
    for block in content or []:
        if isinstance(block, dict) and block.get("type") == "text":
            parts.append(block.get("text", ""))
    return "\n".join(parts)


def has_tool_result(content):
    return isinstance(content, list) and any(
        isinstance(b, dict) and b.get("type") == "tool_result" for b in content)


def schema_reply(schema):
    """A JSON text that fits a simple object schema (the agent asks for titles this way)."""
    props = (schema or {}).get("properties") or {}
    value = {}
    for name, prop in props.items():
        kind = (prop or {}).get("type")
        if kind == "string":
            value[name] = "Fake session title" if name == "title" else "fake " + name
        elif kind == "boolean":
            value[name] = False
        elif kind in ("number", "integer"):
            value[name] = 0
        elif kind == "array":
            value[name] = []
        else:
            value[name] = None
    return json.dumps(value)


def plan_reply(body):
    """Returns (blocks, stop_reason, seconds between streamed words)."""
    messages = body.get("messages") or []
    tools = {t.get("name") for t in body.get("tools") or [] if isinstance(t, dict)}
    fmt = ((body.get("output_config") or {}).get("format") or {})
    if fmt.get("type") == "json_schema":
        return [{"type": "text", "text": schema_reply(fmt.get("schema"))}], "end_turn", 0
    # The prompt is the text of the messages after the last assistant one (the
    # agent may put a "system" message with its environment after the prompt).
    pending = []
    for message in reversed(messages):
        if message.get("role") == "assistant":
            break
        pending.insert(0, message)
    prompt = "\n".join(text_of(m.get("content")) for m in pending)
    answered = any(has_tool_result(m.get("content")) for m in pending)
    if not tools:
        # Titles, summaries and other side requests of the agent carry no tools.
        return [{"type": "text", "text": "Fake session title"}], "end_turn", 0
    # A prompt typed after an interrupted tool call comes with that call's result.
    if answered and not re.search(r"BASH:|ASK|SLOW", prompt):
        return [{"type": "text", "text": "Done: the command ran."}], "end_turn", 0
    match = re.search(r"BASH:\s*(.+)", prompt)
    if match and "Bash" in tools:
        command = match.group(1).strip().splitlines()[0]
        return [
            {"type": "text", "text": "I will run it."},
            {"type": "tool_use", "id": "toolu_" + uuid.uuid4().hex[:24], "name": "Bash",
             "input": {"command": command, "description": "Run the requested command"}},
        ], "tool_use", 0
    match = re.search(r"AGENT:\s*(.+)", prompt)
    if match and "Agent" in tools:
        task = match.group(1).strip().splitlines()[0]
        return [
            {"type": "tool_use", "id": "toolu_" + uuid.uuid4().hex[:24], "name": "Agent",
             "input": {"description": "Run a sub-agent", "prompt": task,
                       "subagent_type": "general-purpose"}},
        ], "tool_use", 0
    if "ASK" in prompt:
        return [{"type": "text", "text": "Which file should I look at?"}], "end_turn", 0
    if "SLOW" in prompt:
        return [{"type": "text", "text": "Thinking slowly about it. " * 10}], "end_turn", 0.4
    return [{"type": "text", "text": "Hello from the fake model."}], "end_turn", 0


# ---- OpenAI Chat Completions ---------------------------------------------------------------

def chat_text_of(content):
    if isinstance(content, str):
        return content
    parts = []
    for block in content or []:
        if isinstance(block, dict) and block.get("type") == "text":
            parts.append(block.get("text", ""))
    return "\n".join(parts)


def chat_plan_reply(body):
    """Returns (reasoning text, content text, tool calls, finish reason, seconds between words)."""
    messages = body.get("messages") or []
    tools = {((t.get("function") or {}).get("name")) for t in body.get("tools") or [] if isinstance(t, dict)}
    pending = []
    for message in reversed(messages):
        if message.get("role") == "assistant":
            break
        pending.insert(0, message)
    prompt = "\n".join(chat_text_of(m.get("content")) for m in pending if m.get("role") == "user")
    answered = any(m.get("role") == "tool" for m in pending)
    if not tools:
        return "", "Fake session title", [], "stop", 0
    if answered and not prompt:
        return "", "Done: the command ran.", [], "stop", 0
    reasoning = "Let me think about it." if "THINK" in prompt else ""
    match = re.search(r"BASH:\s*(.+)", prompt)
    tool = next((name for name in ("bash", "Bash") if name in tools), None)
    if match and tool:
        command = match.group(1).strip().splitlines()[0]
        call = {"id": "call_" + uuid.uuid4().hex[:24], "name": tool,
                "arguments": json.dumps({"command": command})}
        return reasoning, "I will run it.", [call], "tool_calls", 0
    if "ASK" in prompt:
        return reasoning, "Which file should I look at?", [], "stop", 0
    if "SLOW" in prompt:
        return reasoning, "Thinking slowly about it. " * 10, [], "stop", 0.4
    return reasoning, "Hello from the fake model.", [], "stop", 0


def handle_chat_completions(handler, body):
    reasoning, content, calls, finish, delay = chat_plan_reply(body)
    model = body.get("model") or "fake-chat"
    chat_id = "chatcmpl-" + uuid.uuid4().hex[:24]
    created = int(time.time())
    usage = {"prompt_tokens": 120, "completion_tokens": 7, "total_tokens": 127,
             "prompt_tokens_details": {"cached_tokens": 20}}
    tool_calls = [{"id": c["id"], "type": "function",
                   "function": {"name": c["name"], "arguments": c["arguments"]}} for c in calls]
    if not body.get("stream"):
        message = {"role": "assistant", "content": content}
        if tool_calls:
            message["tool_calls"] = tool_calls
        handler.send_json(200, {"id": chat_id, "object": "chat.completion", "created": created,
                                "model": model, "usage": usage,
                                "choices": [{"index": 0, "message": message, "finish_reason": finish}]})
        return
    handler.send_response(200)
    handler.send_header("content-type", "text/event-stream")
    handler.send_header("cache-control", "no-cache")
    handler.send_header("connection", "close")
    handler.end_headers()
    handler.close_connection = True

    def chunk(delta, finish_reason=None, with_usage=False):
        data = {"id": chat_id, "object": "chat.completion.chunk", "created": created, "model": model,
                "choices": [{"index": 0, "delta": delta, "finish_reason": finish_reason}]}
        if with_usage:
            data["choices"] = []
            data["usage"] = usage
        handler.wfile.write(f"data: {json.dumps(data)}\n\n".encode())
        handler.wfile.flush()

    try:
        chunk({"role": "assistant", "content": ""})
        if reasoning:
            chunk({"reasoning_content": reasoning})
        words = content.split(" ") if delay else [content]
        for n, word in enumerate(words):
            chunk({"content": word if n == len(words) - 1 else word + " "})
            if delay:
                time.sleep(delay)
        for index, call in enumerate(tool_calls):
            chunk({"tool_calls": [dict(call, index=index)]})
        chunk({}, finish)
        if (body.get("stream_options") or {}).get("include_usage"):
            chunk({}, with_usage=True)
        handler.wfile.write(b"data: [DONE]\n\n")
        handler.wfile.flush()
    except (BrokenPipeError, ConnectionResetError):
        pass


# ---- OpenAI Responses API (Codex) -------------------------------------------------------------

def responses_text_of(content):
    if isinstance(content, str):
        return content
    parts = []
    for part in content or []:
        if isinstance(part, dict) and isinstance(part.get("text"), str):
            parts.append(part["text"])
    return "\n".join(parts)


def responses_plan(body):
    """Returns (output items, seconds between streamed words) for a Responses API request."""
    items = body.get("input") or []
    if isinstance(items, str):
        items = [{"type": "message", "role": "user", "content": items}]
    tools = set()
    for tool in body.get("tools") or []:
        if isinstance(tool, dict):
            tools.add(tool.get("name"))
            # Sub-agent tools come grouped in a namespace.
            for inner in tool.get("tools") or []:
                if isinstance(inner, dict):
                    tools.add(inner.get("name"))
    # What came after the model's last turn: the user's prompt, or the output of its tool call.
    pending = []
    for item in reversed(items):
        if item.get("role") == "assistant" or item.get("type") in ("function_call", "reasoning"):
            break
        pending.insert(0, item)
    prompt = "\n".join(responses_text_of(i.get("content")) for i in pending
                       if i.get("type") == "message" and i.get("role") == "user")
    answered = any(i.get("type") in ("function_call_output", "custom_tool_call_output") for i in pending)
    if answered and not prompt:
        return [responses_message("Done: the command ran.")], 0
    match = re.search(r"BASH:\s*(.+)", prompt)
    if match and "exec_command" in tools:
        command = match.group(1).strip().splitlines()[0]
        arguments = {"cmd": command, "sandbox_permissions": "require_escalated",
                     "justification": "Run the requested command"}
        return [{"type": "function_call", "id": "fc_" + uuid.uuid4().hex[:24], "name": "exec_command",
                 "arguments": json.dumps(arguments), "call_id": "call_" + uuid.uuid4().hex[:24]}], 0
    match = re.search(r"AGENT:\s*(.+)", prompt)
    if match and "spawn_agent" in tools:
        task = match.group(1).strip().splitlines()[0]
        return [{"type": "function_call", "id": "fc_" + uuid.uuid4().hex[:24], "name": "spawn_agent",
                 "namespace": "multi_agent_v1", "arguments": json.dumps({"message": task}),
                 "call_id": "call_" + uuid.uuid4().hex[:24]}], 0
    if "SLOW" in prompt:
        return [responses_message("Thinking slowly about it. " * 10)], 0.4
    return [responses_message("Hello from the fake model.")], 0


def responses_message(text):
    return {"type": "message", "role": "assistant", "id": "msg_" + uuid.uuid4().hex[:24],
            "status": "completed", "content": [{"type": "output_text", "text": text, "annotations": []}]}


def responses_stream(handler, body):
    """Streams a Responses API reply as server-sent events."""
    items, delay = responses_plan(body)
    response_id = "resp_" + uuid.uuid4().hex[:24]
    model = body.get("model") or "gpt-fake"
    handler.send_response(200)
    handler.send_header("content-type", "text/event-stream")
    handler.send_header("cache-control", "no-cache")
    handler.send_header("connection", "close")
    handler.end_headers()
    handler.close_connection = True
    sequence = [0]

    def event(data):
        data = dict(data, sequence_number=sequence[0])
        sequence[0] += 1
        handler.wfile.write(f"event: {data['type']}\ndata: {json.dumps(data)}\n\n".encode())
        handler.wfile.flush()

    shell = {"id": response_id, "object": "response", "model": model, "status": "in_progress", "output": []}
    try:
        event({"type": "response.created", "response": shell})
        event({"type": "response.in_progress", "response": shell})
        for index, item in enumerate(items):
            if item["type"] == "message":
                text = item["content"][0]["text"]
                event({"type": "response.output_item.added", "output_index": index,
                       "item": dict(item, status="in_progress", content=[])})
                words = text.split(" ") if delay else [text]
                for n, word in enumerate(words):
                    piece = word if n == len(words) - 1 else word + " "
                    event({"type": "response.output_text.delta", "item_id": item["id"], "output_index": index,
                           "content_index": 0, "delta": piece})
                    if delay:
                        time.sleep(delay)
            else:
                event({"type": "response.output_item.added", "output_index": index, "item": item})
            event({"type": "response.output_item.done", "output_index": index, "item": item})
        usage = {"input_tokens": 12, "input_tokens_details": {"cached_tokens": 0},
                 "output_tokens": 7, "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 19}
        event({"type": "response.completed",
               "response": dict(shell, status="completed", output=items, usage=usage)})
    except (BrokenPipeError, ConnectionResetError):
        pass


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # keep stderr quiet
        pass

    def send_json(self, status, obj):
        data = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        log({"method": "GET", "path": self.path})
        self.send_json(404, {"type": "error", "error": {"type": "not_found_error", "message": "not here"}})

    do_HEAD = do_GET

    def do_POST(self):
        length = int(self.headers.get("content-length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            body = json.loads(raw or b"{}")
        except ValueError:
            body = {}
        path = self.path.split("?", 1)[0]
        log({"method": "POST", "path": self.path, "model": body.get("model"),
             "stream": body.get("stream"),
             "tools": len(body.get("tools") or []),
             "last": text_of((body.get("messages") or [{}])[-1].get("content"))[:200]})
        if DUMP_DIR:
            with open(f"{DUMP_DIR}/{time.time():.3f}.json", "wb") as f:
                f.write(raw)
        if path.endswith("/count_tokens"):
            self.send_json(200, {"input_tokens": 10})
            return
        if path.endswith("/v1/responses"):
            responses_stream(self, body)
            return
        if path.endswith("/v1/chat/completions"):
            handle_chat_completions(self, body)
            return
        if not path.endswith("/v1/messages"):
            self.send_json(404, {"type": "error", "error": {"type": "not_found_error", "message": "not here"}})
            return
        blocks, stop_reason, delay = plan_reply(body)
        model = body.get("model") or "claude-fake"
        msg_id = "msg_" + uuid.uuid4().hex[:24]
        usage = {"input_tokens": 12, "output_tokens": 7,
                 "cache_creation_input_tokens": 0, "cache_read_input_tokens": 0}
        if not body.get("stream"):
            self.send_json(200, {"id": msg_id, "type": "message", "role": "assistant",
                                 "model": model, "content": blocks,
                                 "stop_reason": stop_reason, "stop_sequence": None,
                                 "usage": usage})
            return
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("cache-control", "no-cache")
        self.send_header("connection", "close")
        self.end_headers()
        self.close_connection = True

        def event(name, data):
            self.wfile.write(f"event: {name}\ndata: {json.dumps(data)}\n\n".encode())
            self.wfile.flush()

        try:
            event("message_start", {"type": "message_start", "message": {
                "id": msg_id, "type": "message", "role": "assistant", "model": model,
                "content": [], "stop_reason": None, "stop_sequence": None,
                "usage": dict(usage, output_tokens=1)}})
            for index, block in enumerate(blocks):
                if block["type"] == "text":
                    event("content_block_start", {"type": "content_block_start", "index": index,
                                                  "content_block": {"type": "text", "text": ""}})
                    words = block["text"].split(" ") if delay else [block["text"]]
                    for n, word in enumerate(words):
                        piece = word if n == len(words) - 1 else word + " "
                        event("content_block_delta", {"type": "content_block_delta", "index": index,
                                                      "delta": {"type": "text_delta", "text": piece}})
                        if delay:
                            time.sleep(delay)
                else:
                    event("content_block_start", {"type": "content_block_start", "index": index,
                                                  "content_block": {"type": "tool_use", "id": block["id"],
                                                                    "name": block["name"], "input": {}}})
                    event("content_block_delta", {"type": "content_block_delta", "index": index,
                                                  "delta": {"type": "input_json_delta",
                                                            "partial_json": json.dumps(block["input"])}})
                event("content_block_stop", {"type": "content_block_stop", "index": index})
            event("message_delta", {"type": "message_delta",
                                    "delta": {"stop_reason": stop_reason, "stop_sequence": None},
                                    "usage": {"output_tokens": 7}})
            event("message_stop", {"type": "message_stop"})
        except (BrokenPipeError, ConnectionResetError):
            pass


def main():
    global LOG, DUMP_DIR
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--log")
    parser.add_argument("--dump", help="folder to keep every request body in")
    args = parser.parse_args()
    DUMP_DIR = args.dump
    if args.log:
        LOG = open(args.log, "a", encoding="utf-8")
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print(f"listening on {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
