#!/usr/bin/env python3
"""The user guide's alert rule for a node that pages for more than 2 minutes,
taken from the guide as a sysop copies it, evaluated by promtool over series
of known shape: it fires for the node that keeps paging, with the guide's
labels and summary, and neither before its 2 minutes nor for a short page.

usage: alert_rule_check.py USER_GUIDE PROMTOOL SCRATCH_DIR
"""
import os
import re
import shutil
import subprocess
import sys

guide, promtool, scratch = sys.argv[1:4]
text = open(guide, encoding="utf-8").read()
# The first YAML block after the sentence that introduces the rule.
at = text.find("An alert rule for a node that pages for more than 2 minutes")
block = re.compile(r"```yaml\n(.*?)```", re.S).search(text, at) if at >= 0 else None
if not block:
    sys.exit("the guide's alert rule was not found in " + guide)
rules = block.group(1)
if "alert: NodePagingSysop" not in rules:
    sys.exit("the guide's YAML block after the sentence holds no NodePagingSysop rule:\n" + rules)

shutil.rmtree(scratch, ignore_errors=True)
os.makedirs(scratch)
with open(os.path.join(scratch, "kestrix2.rules.yml"), "w", encoding="utf-8") as f:
    f.write(rules)

# One sample a minute: node 2 of north pages from 1m to 5m; node 7 of south
# for one sample only; the watcher's own scrape is up throughout.
tests = """rule_files:
  - kestrix2.rules.yml
evaluation_interval: 1m
tests:
  - interval: 1m
    input_series:
      - series: 'kestrix2_node_paging{board="north", node="2", job="kestrix2", instance="127.0.0.1:9731"}'
        values: '0 1 1 1 1 1 0 0'
      - series: 'kestrix2_node_paging{board="south", node="7", job="kestrix2", instance="127.0.0.1:9732"}'
        values: '0 0 1 0 0 0 0 0'
      - series: 'up{job="kestrix2", instance="127.0.0.1:9731"}'
        values: '1 1 1 1 1 1 1 1'
    alert_rule_test:
      - eval_time: 2m
        alertname: NodePagingSysop
        exp_alerts: []
      - eval_time: 3m
        alertname: NodePagingSysop
        exp_alerts:
          - exp_labels:
              severity: page
              board: north
              node: "2"
              job: kestrix2
              instance: "127.0.0.1:9731"
            exp_annotations:
              summary: "Node 2 of north has paged the sysop for 2 minutes"
      - eval_time: 5m
        alertname: NodePagingSysop
        exp_alerts:
          - exp_labels:
              severity: page
              board: north
              node: "2"
              job: kestrix2
              instance: "127.0.0.1:9731"
            exp_annotations:
              summary: "Node 2 of north has paged the sysop for 2 minutes"
      - eval_time: 6m
        alertname: NodePagingSysop
        exp_alerts: []
      - eval_time: 5m
        alertname: BoardWatcherDown
        exp_alerts: []
"""
with open(os.path.join(scratch, "kestrix2.rules.test.yml"), "w", encoding="utf-8") as f:
    f.write(tests)

for args in (["check", "rules", "kestrix2.rules.yml"], ["test", "rules", "kestrix2.rules.test.yml"]):
    run = subprocess.run([promtool] + args, cwd=scratch, capture_output=True, text=True, timeout=60)
    sys.stdout.write(run.stdout)
    sys.stderr.write(run.stderr)
    if run.returncode != 0:
        sys.exit("promtool " + " ".join(args) + " failed")
