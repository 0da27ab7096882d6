"""Opening an HTML report in headless Chromium with the network off: the
console errors it raised, what every plot drew, and a screenshot."""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess

import pytest

# Runs before any other script: collects uncaught errors and console.error calls.
_CATCH = """<script>
window.__vexolErrors = [];
window.addEventListener('error', function (e) { window.__vexolErrors.push('error: ' + e.message); });
window.addEventListener('unhandledrejection', function (e) { window.__vexolErrors.push('rejection: ' + e.reason); });
(function () { var orig = console.error; console.error = function () {
  window.__vexolErrors.push('console.error: ' + Array.prototype.join.call(arguments, ' '));
  return orig.apply(console, arguments); }; })();
</script>"""

# Runs after the page loaded: per plot, whether its SVG exists and how many marks it holds.
_CHECK = """<script>
window.addEventListener('load', function () { setTimeout(function () {
  var plots = Array.prototype.map.call(document.querySelectorAll('.plotly-graph-div'), function (d) {
    var svg = d.querySelector('svg.main-svg');
    var marks = d.querySelectorAll('.barlayer .point path, .scatterlayer .trace path.js-line, '
      + '.scatterlayer .point, .iciclelayer path.surface').length;
    // Where the plot, its title and its toolbar sit: a plot past the window's
    // edge is clipped, a title under the toolbar is hidden by it.
    function box(e) { if (!e) return null; var b = e.getBoundingClientRect();
      return {left: b.left, right: b.right, top: b.top, bottom: b.bottom, width: b.width, height: b.height}; }
    return {id: d.id, svg: !!svg, marks: marks, box: box(d), title: box(d.querySelector('.gtitle')),
            modebar: box(d.querySelector('.modebar')), window: window.innerWidth};
  });
  // The headings and the diagnostics block as laid out: their text and where they sit on the page.
  var blocks = Array.prototype.map.call(document.querySelectorAll('h1, h2, #diagnostics'), function (e) {
    return {id: e.id || e.textContent.trim(), text: e.innerText, top: e.getBoundingClientRect().top,
            shown: e.offsetHeight > 0};
  });
  var pre = document.createElement('pre');
  pre.id = 'vexol-check';
  pre.textContent = JSON.stringify({errors: window.__vexolErrors, plots: plots, blocks: blocks});
  document.body.appendChild(pre);
}, 1000); });
</script>"""


def chromium() -> str:
    """The browser, or a skip outside CI (in CI a missing browser fails)."""
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    if os.environ.get("CI"):
        pytest.fail("chromium is not installed (scripts/install-deps.sh installs it)")
    pytest.skip("chromium is not installed (scripts/install-deps.sh installs it)")


def _offline_prefix() -> list[str]:
    """A network namespace of its own, where the system allows one: no network at all."""
    unshare = shutil.which("unshare")
    if unshare and subprocess.run([unshare, "-n", "true"], capture_output=True).returncode == 0:
        return [unshare, "-n"]
    return []


_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars", "--no-first-run",
          "--disable-extensions", "--disable-background-networking", "--disable-sync",
          # and, without a namespace, every name resolves to nothing and every request to a dead proxy
          "--host-resolver-rules=MAP * ~NOTFOUND", "--proxy-server=127.0.0.1:9", "--proxy-bypass-list=<-loopback>"]


def check_page(html_path, work_dir, width: int | None = None) -> dict:
    """Loads a copy of the page with the two probes added; returns
    {"errors": [...], "plots": [{"id", "svg", "marks"}], "blocks": [{"id", "text", "top", "shown"}]}
    (blocks: the headings, by their text, and the diagnostics block, in page order)."""
    text = open(html_path, encoding="utf-8").read()
    probed = text.replace("<head>", "<head>" + _CATCH, 1).replace("</body>", _CHECK + "</body>", 1)
    copy = os.path.join(str(work_dir), "probed.html")
    with open(copy, "w", encoding="utf-8") as f:
        f.write(probed)
    cmd = _offline_prefix() + [chromium()] + _FLAGS + [
        f"--user-data-dir={os.path.join(str(work_dir), 'profile')}", "--virtual-time-budget=20000"] + (
        [f"--window-size={width},1200"] if width else []) + ["--dump-dom", f"file://{copy}"]
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=240)
    found = re.search(r'<pre id="vexol-check">(.*?)</pre>', done.stdout, re.S)
    assert found, f"the page's probe did not run; chromium said:\n{done.stderr[-3000:]}"
    result = json.loads(found.group(1).replace("&quot;", '"').replace("&lt;", "<").replace("&gt;", ">")
                        .replace("&amp;", "&"))
    # Errors Chromium logs on its own (a failed request would show here too).
    result["errors"] += [l for l in done.stderr.splitlines() if "CONSOLE" in l and "rror" in l]
    return result


def screenshot(html_path, png_path, work_dir, width: int = 1400, height: int = 2200) -> None:
    cmd = _offline_prefix() + [chromium()] + _FLAGS + [
        f"--user-data-dir={os.path.join(str(work_dir), 'profile-shot')}", "--virtual-time-budget=20000",
        f"--window-size={width},{height}", f"--screenshot={png_path}", f"file://{html_path}"]
    subprocess.run(cmd, capture_output=True, text=True, timeout=240, check=True)


def overlaps(a: dict | None, b: dict | None) -> bool:
    """Whether two boxes of check_page share any area."""
    if not a or not b or not a["width"] or not b["width"]:
        return False
    return a["left"] < b["right"] and b["left"] < a["right"] and a["top"] < b["bottom"] and b["top"] < a["bottom"]
