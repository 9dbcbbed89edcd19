"""The interactive report in a real browser (headless Chromium): it loads without
errors or requests, shows one mark per unit, and hovering and clicking show a
unit's network and the lines of talk behind a connection. `make test-browser`
installs the browser and runs these; elsewhere they are skipped."""

import numpy as np
import pytest

import browser
import drem.demo

pytestmark = pytest.mark.browser
if browser.available():
    pytest.skip(browser.available(), allow_module_level=True)
pytest.importorskip("bokeh")


@pytest.fixture(scope="module")
def study():
    return drem.demo.run()


@pytest.fixture(scope="module")
def page(study, tmp_path_factory):
    driver = browser.start()
    try:
        browser.open_report(driver, study.to_html(tmp_path_factory.mktemp("report") / "r.html"))
        yield driver
    finally:
        driver.quit()


def model(page, name, attribute):
    return page.execute_script(f"return drem_model(arguments[0]).{attribute}", name)


def click_unit(page, study, label):
    browser.scroll_to(page, "units")
    row = study.networks.unit_index().get_loc(tuple(label.split(" / ")))
    page.execute_script("drem_model('units').data_source.selected.indices = []")
    browser.pointer(page, *page.execute_script("return drem_mark('units', arguments[0])", row),
                    click=True)
    return row


def click_edge(page, name):
    names = model(page, "edges", "data_source.data.name")
    browser.pointer(page, *page.execute_script("return drem_mark('edges', arguments[0])",
                                               names.index(name)), click=True)


def test_loads_without_console_errors_or_requests(page):
    messages = page.get_log("browser")
    assert not [m for m in messages if m["level"] in ("SEVERE", "WARNING")], messages
    requested = page.execute_script(
        "return performance.getEntriesByType('resource').map(e => e.name)")
    assert requested == []
    assert page.title.startswith("drem study: 1536 lines, 96 units")


def test_projection_holds_one_mark_per_unit_where_its_point_is(page, study):
    marks = np.array(page.execute_script("return drem_marks('units')"))
    assert marks.shape == (len(study.networks), 2) and np.isfinite(marks).all()
    np.testing.assert_allclose(model(page, "units", "data_source.data.x"),
                               study.projection.coords[:, 0])
    # Screen positions keep the points' order along each axis (y runs downwards).
    order = np.argsort(study.projection.coords[:, 0])
    assert np.all(np.diff(marks[order, 0]) >= -1e-6)
    assert len(model(page, "means", "data_source.data.x")) == 2


def test_hovering_a_unit_shows_whose_it_is(page, study):
    browser.scroll_to(page, "units")
    row = study.networks.unit_index().get_loc(("c05", "S2"))
    browser.pointer(page, *page.execute_script("return drem_mark('units', arguments[0])", row))
    shown = "\n".join(page.execute_script("return drem_text('bk-tooltip-content')"))
    assert "c05" in shown and "S2" in shown and study.networks.units.loc[row, "condition"] in shown


def test_clicking_a_unit_draws_its_network(page, study):
    row = click_unit(page, study, "c05 / S2")
    weights = study.networks.normalized().values[row]
    drawn = model(page, "edges", "data_source.data")
    connections = [c for c, w in zip(study.networks.connections, weights) if w != 0]
    assert drawn["name"] == connections
    np.testing.assert_allclose(drawn["weight"], weights[weights != 0], rtol=1e-6)
    assert "Network of unit c05 / S2" in model(page, "network_caption", "text")
    point, centroid = np.array(model(page, "marks", "data_source.data.x")), \
        study.projection.centroids[row, 0]
    np.testing.assert_allclose(point, [study.projection.coords[row, 0], centroid], rtol=1e-6)


def test_clicking_a_connection_lists_its_lines_and_a_line_its_window(page, study):
    row = click_unit(page, study, "c05 / S2")
    click_edge(page, "Claim & Evidence")
    expected = study.networks.lines(study.data, study.networks.unit_index()[row],
                                    "Claim & Evidence")
    listed = model(page, "lines_table", "source.data")
    assert listed["text"] == expected["text"].tolist()
    np.testing.assert_allclose(listed["contribution"], expected["contribution"])
    assert listed["turn"] == expected["turn"].astype(str).tolist()
    caption = model(page, "lines_caption", "text")
    assert f"{len(expected)} line(s) of unit c05 / S2 behind Claim &amp; Evidence" in caption \
        or f"{len(expected)} line(s) of unit c05 / S2 behind Claim & Evidence" in caption
    # The rows are on the screen, and a click on one lists the lines of its window.
    browser.scroll_to(page, "lines_table")
    cells = page.execute_script("return drem_text('slick-row')")
    assert expected["text"].iloc[0] in "\n".join(cells)
    first = int(np.argmax([len(w) for w in expected["window_lines"]]))
    page.execute_script("drem_model('lines_table').source.selected.indices = [arguments[0]]",
                        first)
    window = model(page, "window_table", "source.data")
    partners = study.data.loc[expected["window_lines"].iloc[first]]
    assert window["text"] == partners["text"].tolist()


def test_clicking_a_group_mean_draws_the_groups_mean_network(page, study):
    browser.scroll_to(page, "units")
    browser.pointer(page, *page.execute_script("return drem_mark('means', 1)"), click=True)
    drawn = model(page, "edges", "data_source.data")
    rows = (study.networks.units["condition"] == "scaffold").to_numpy()
    mean = study.networks.normalized().values[rows].mean(axis=0)
    np.testing.assert_allclose(drawn["weight"], mean[mean != 0], rtol=1e-5)
    assert "Mean network of scaffold" in model(page, "network_caption", "text")


def test_tables_sort_when_a_title_is_clicked(page):
    browser.scroll_to(page, "connections_table")
    before = page.execute_script("return drem_text('slick-row')")
    page.execute_script("""
        const find = (root) => { for (const el of root.querySelectorAll('*')) {
            if (el.classList && el.classList.contains('slick-header-column')
                && el.innerText.trim() === 't') return el;
            if (el.shadowRoot) { const f = find(el.shadowRoot); if (f) return f; } }
          return null; };
        const view = Bokeh.index.find_one(drem_model('connections_table'));
        find(view.el.shadowRoot || view.el).click();""")
    after = page.execute_script("return drem_text('slick-row')")
    assert before != after
