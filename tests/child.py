"""Running code that could take the interpreter down in a child interpreter."""
import subprocess
import sys
import textwrap


def run_child(code, timeout=300, prelude=""):
    """Runs `prelude` and `code` in a fresh interpreter and returns its stdout; fails when the child dies."""
    script = prelude + textwrap.dedent(code)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout)
    assert out.returncode == 0, f"child died ({out.returncode}): {out.stdout[-2000:]}\n{out.stderr[-2000:]}"
    return out.stdout


# A prelude for child scripts: `attempt(name, fn)` prints the name with "ok" or the exception's type.
ATTEMPT = '''
def attempt(name, fn):
    try:
        fn()
        print(name, "ok")
    except Exception as e:
        print(name, type(e).__name__)
'''
