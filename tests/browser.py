"""Headless Chromium for the report's browser tests (tests/test_report_browser.py),
driven by Selenium through Debian's chromium and chromium-driver (``make
test-browser`` installs them), and the README's screenshot of the report:

    .venv/bin/python tests/browser.py docs/report.png
"""

from __future__ import annotations

import shutil
import sys
import time
from pathlib import Path

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
DRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"

# Page helpers: where a mark of a named renderer lies on the screen (the middle
# of a segment), and the visible text of the elements of a class, shadow roots
# included (Bokeh draws inside them).
HELPERS = """
window.drem_model = name => Bokeh.documents[0].get_model_by_name(name);
window.drem_mark = function (name, i) {
  const view = Bokeh.index.find_one(drem_model(name));
  const glyph = view.glyph;
  const box = view.parent.canvas_view.el.getBoundingClientRect();
  if (glyph.sx0 !== undefined)
    return [box.left + (glyph.sx0[i] + glyph.sx1[i]) / 2, box.top + (glyph.sy0[i] + glyph.sy1[i]) / 2];
  return [box.left + glyph.sx[i], box.top + glyph.sy[i]];
};
window.drem_marks = function (name) {
  const glyph = Bokeh.index.find_one(drem_model(name)).glyph;
  return Array.from(glyph.sx).map((x, i) => [x, glyph.sy[i]]);
};
window.drem_text = function (cls) {
  const found = [];
  (function walk(root) {
    for (const el of root.querySelectorAll("*")) {
      if (el.classList && el.classList.contains(cls) && el.innerText.trim()) found.push(el.innerText);
      if (el.shadowRoot) walk(el.shadowRoot);
    }
  })(document);
  return found;
};
"""


def available() -> str | None:
    """Why the browser tests cannot run here, or None when they can."""
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "selenium is not installed (make test-browser installs it)"
    for path in (CHROMIUM, DRIVER):
        if not Path(path).exists():
            return f"{path} is not installed (make test-browser installs chromium and its driver)"
    return None


def start(width: int = 1300, height: int = 1000):
    """A headless Chromium that keeps the page's console messages."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                     "--disable-dev-shm-usage", f"--window-size={width},{height}"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(DRIVER), options=options)


def open_report(driver, path: Path, timeout: float = 30.0) -> None:
    """Load the page and wait until Bokeh has drawn it."""
    driver.get(Path(path).resolve().as_uri())
    driver.set_script_timeout(timeout)
    driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        (function wait() {
          if (window.Bokeh && Bokeh.documents.length && Bokeh.index.roots.length
              && document.readyState === "complete") setTimeout(done, 300);
          else setTimeout(wait, 50);
        })();""")
    driver.execute_script(HELPERS)


def pointer(driver, x: float, y: float, click: bool = False) -> None:
    """Move the mouse to a point of the window (and click there), as a person would."""
    from selenium.webdriver.common.actions.action_builder import ActionBuilder

    actions = ActionBuilder(driver)
    actions.pointer_action.move_to_location(int(round(x)), int(round(y)))
    if click:
        actions.pointer_action.click()
    actions.perform()
    time.sleep(0.3)


def scroll_to(driver, name: str) -> None:
    """Scroll so that the named model's view is in the window."""
    driver.execute_script("Bokeh.index.find_one(drem_model(arguments[0])).el"
                          ".scrollIntoView({block: 'center'})", name)
    time.sleep(0.3)


def screenshot(report: Path, out: Path) -> None:
    """The top of the report, a unit clicked and one of its connections, as a PNG."""
    driver = start(1300, 1250)
    try:
        open_report(driver, report)
        units = driver.execute_script("return drem_model('units').data_source.data.label")
        unit = units.index("c02 / S3") if "c02 / S3" in units else 0
        pointer(driver, *driver.execute_script("return drem_mark('units', arguments[0])", unit),
                click=True)
        names = driver.execute_script("return drem_model('edges').data_source.data.name")
        edge = names.index("Claim & Evidence") if "Claim & Evidence" in names else 0
        pointer(driver, *driver.execute_script("return drem_mark('edges', arguments[0])", edge),
                click=True)
        pointer(driver, 5, 5)
        driver.save_screenshot(str(out))
    finally:
        driver.quit()


if __name__ == "__main__":
    import tempfile

    import drem.demo

    with tempfile.TemporaryDirectory() as folder:
        page = drem.demo.run().to_html(Path(folder) / "report.html")
        screenshot(page, Path(sys.argv[1]))
    print(f"wrote {sys.argv[1]}")
