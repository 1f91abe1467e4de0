"""The commands that the README, BUILDING.md and the man pages show, run as
written on the demo's synthetic tile: every `console` block of the Markdown
files, every `python` block of the README, and the examples of the man pages.
A line `$ command` is run with bash; the lines after it, up to the next
command, are what it must print (standard output and standard error). A
command that ends in `&` is a server: it runs in the background until the end
of its block, once it has printed its lines."""

import os
import pathlib
import re
import signal
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
MARKDOWN = ["README.md", "BUILDING.md"]
MAN_PAGES = ["docs/varnquery.1.in", "docs/varnquery-batch.1.in", "docs/varnquery-serve.1.in"]


def markdown_blocks(name, language):
    text = (ROOT / name).read_text()
    return re.findall(r"^```" + language + r"\n(.*?)^```$", text, re.MULTILINE | re.DOTALL)


def unroff(line):
    line = line.replace("\\-", "-").replace("\\e", "\\").replace("\\(mu", "×")
    return re.sub(r"\\f[BIRP]", "", line)


def man_examples(name):
    """The .nf ... .fi blocks of a page's EXAMPLE or EXAMPLES section."""
    text = (ROOT / name).read_text()
    section = re.search(r"^\.SH EXAMPLES?\n(.*?)(?=^\.SH )", text, re.MULTILINE | re.DOTALL)
    assert section, f"{name} has no EXAMPLE section"
    blocks = re.findall(r"^\.nf\n(.*?)^\.fi$", section.group(1), re.MULTILINE | re.DOTALL)
    return ["".join(unroff(line) + "\n" for line in block.splitlines()) for block in blocks]


def steps(block):
    """(command, expected output) pairs of a block of `$ ` lines."""
    pairs = []
    for line in block.splitlines():
        if line.startswith("$ "):
            pairs.append([line[2:], ""])
        else:
            assert pairs, f"output before any command: {line!r}"
            pairs[-1][1] += line + "\n"
    return pairs


def cases():
    found = []
    for name in MARKDOWN:
        for i, block in enumerate(markdown_blocks(name, "console")):
            found.append(pytest.param("console", block, id=f"{name}-console-{i}"))
        for i, block in enumerate(markdown_blocks(name, "python")):
            found.append(pytest.param("python", block, id=f"{name}-python-{i}"))
    for name in MAN_PAGES:
        for i, block in enumerate(man_examples(name)):
            found.append(pytest.param("console", block, id=f"{pathlib.Path(name).stem}-example-{i}"))
    return found


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    """A directory with build/demo-tiles in it, as tools/demo leaves it, and
    the tools on PATH."""
    work = tmp_path_factory.mktemp("docs")
    subprocess.run([os.environ["VARNQUERY_DEMO_TILE_MAKER"], str(work / "build" / "demo-tiles")], check=True,
                   capture_output=True)
    return work


def environment():
    env = dict(os.environ)
    programs = [os.environ[name] for name in ("VARNQUERY_TOOL", "VARNQUERY_BATCH", "VARNQUERY_SERVE")
                if os.environ.get(name)]
    env["PATH"] = os.pathsep.join([str(pathlib.Path(p).parent) for p in programs] + [env["PATH"]])
    return env


def run_console(block, workdir):
    env = environment()
    servers = []
    try:
        for command, expected in steps(block):
            first = command.split()[0]
            if first in ("varnquery-serve",) and not os.environ.get("VARNQUERY_SERVE"):
                pytest.skip("varnquery-serve is not built")
            if command.rstrip().endswith("&"):
                server = subprocess.Popen(["bash", "-c", "exec " + command.rstrip()[:-1]], cwd=workdir, env=env,
                                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                          start_new_session=True)
                servers.append(server)
                printed = "".join(server.stdout.readline() for _ in expected.splitlines())
                assert printed == expected, command
                continue
            result = subprocess.run(["bash", "-c", command], cwd=workdir, env=env, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True, timeout=60)
            assert result.stdout == expected, command
    finally:
        for server in servers:
            os.killpg(server.pid, signal.SIGTERM)
            assert server.wait(timeout=30) == 0


@pytest.mark.parametrize("kind, block", cases())
def test_documented_commands(kind, block, workdir):
    if kind == "console":
        run_console(block, workdir)
        return
    for module in ("numpy", "dask.dataframe", "pandas"):
        try:
            __import__(module)
        except ImportError:
            pytest.skip(f"the Python example needs {module}")
    env = environment()
    if os.environ.get("VARNQUERY_PYTHONPATH"):
        env["PYTHONPATH"] = os.environ["VARNQUERY_PYTHONPATH"]
    else:
        pytest.skip("the Python package is not built")
    result = subprocess.run([sys.executable, "-c", block], cwd=workdir, env=env, capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr

