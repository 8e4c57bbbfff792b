#!/usr/bin/env python3
"""Writes a Claude Code transcript of view_bench.cpp's record mix for whole-process runs of `orvane view`.

usage: orvane/bench/gen_view_transcript.py HOME MEGABYTES
then:  HOME=HOME /usr/bin/time -v build/release/orvane view 8c5c2f0e > /dev/null
"""
import os, sys
S="8c5c2f0e-1d2b-4c1a-9b7e-0a1b2c3d4e5f"
base='"parentUuid":"0b6f2a4e-1c3d-4e5f-8a9b-0c1d2e3f4a5b","isSidechain":false,"userType":"external","cwd":"/home/ann/projects/web-app","sessionId":"8c5c2f0e-1d2b-4c1a-9b7e-0a1b2c3d4e5f","version":"2.1.346","gitBranch":"main","timestamp":"2026-05-01T10:11:12.345Z"'
prose='p'*420
lines=[
 '{'+base+',"type":"user","message":{"role":"user","content":"Please refactor the handler. <system-reminder>keep tests</system-reminder> '+prose+'"},"uuid":"11111111-2222-4333-8444-555555555555"}',
 '{'+base+',"message":{"id":"msg_01","type":"message","role":"assistant","model":"claude-opus-4","content":[{"type":"thinking","thinking":"'+'t'*600+'","signature":"c2ln"}],"usage":{"input_tokens":1234,"output_tokens":321}},"type":"assistant","uuid":"22222222-2222-4333-8444-555555555555"}',
 '{'+base+',"message":{"id":"msg_01","type":"message","role":"assistant","model":"claude-opus-4","content":[{"type":"tool_use","id":"toolu_01XYZ","name":"Edit","input":{"file_path":"/src/handler.ts","old_string":"'+'o'*700+'","new_string":"'+'n'*800+'"}}],"stop_reason":"tool_use"},"type":"assistant","uuid":"33333333-2222-4333-8444-555555555555"}',
 '{'+base+',"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_01XYZ","type":"tool_result","content":"'+'r'*2500+'"}]},"uuid":"44444444-2222-4333-8444-555555555555","toolUseResult":{"stdout":"'+'s'*1200+'","stderr":"","interrupted":false}}',
 '{'+base+',"message":{"id":"msg_02","type":"message","role":"assistant","model":"claude-opus-4","content":[{"type":"text","text":"Done. '+prose+'"}],"stop_reason":"end_turn"},"type":"assistant","uuid":"55555555-2222-4333-8444-555555555555"}',
 '{"type":"file-history-snapshot","messageId":"66666666","snapshot":{"messageId":"66666666","trackedFileBackups":{},"timestamp":"2026-05-01T10:11:13.000Z"},"isSnapshotUpdate":false}',
]
home=sys.argv[1]; size=int(sys.argv[2])*1000000
p=os.path.join(home,".claude","projects","-home-ann-projects-web-app",S+".jsonl")
os.makedirs(os.path.dirname(p),exist_ok=True)
block="\n".join(lines)+"\n"
n=0
with open(p,"w") as f:
    while n<size:
        f.write(block); n+=len(block)
print(p,n)
