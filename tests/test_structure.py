"""The package's own imports form no circle: read from the modules' source
(every import between drem's modules, at the top or inside a function)."""

import ast
from pathlib import Path

PACKAGE = Path(__file__).resolve().parents[1] / "python" / "drem"


def imports_of(path: Path) -> set[str]:
    """The drem modules a module imports, by name (``_networks``, ``data``, ...)."""
    found = set()
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.ImportFrom) and node.level == 1:
            if node.module:
                found.add(node.module.split(".")[0])
            else:
                found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and (node.module or "").startswith("drem."):
            found.add(node.module.split(".")[1])
    return found


def test_no_module_imports_itself_through_others():
    graph = {path.stem: imports_of(path) for path in PACKAGE.glob("*.py")}
    graph = {name: {m for m in imported if m in graph and m != name}
             for name, imported in graph.items()}

    def circle_from(start: str) -> list[str] | None:
        path, stack = [start], [iter(sorted(graph[start]))]
        while stack:
            step = next(stack[-1], None)
            if step is None:
                stack.pop()
                path.pop()
            elif step == start:
                return path + [start]
            elif step not in path:
                path.append(step)
                stack.append(iter(sorted(graph[step])))
        return None

    circles = [circle for name in sorted(graph) if (circle := circle_from(name))]
    assert not circles, f"import circle: {' -> '.join(circles[0])}"
    assert {"_networks", "_dask", "_lines"} <= set(graph) and "_lines" in graph["_dask"]
