#!/usr/bin/python3
"""Runs every command the README shows, as shown, in a fresh folder.

The commands of the ```sh blocks run one by one in bash, those of ```python
blocks as scripts, the ```bash block (a batch job) for three array tasks.
Runs of the model get `--set ntraj=0` added (only the initial output: the
commands are what is tested here, not the model).  HOME is the fresh folder,
so that `~/.local` is too.  Skipped: the set-up and test scripts themselves
and the benchmark builds and runs.

    readme_examples.py README SOURCE_DIR BUILD_DIR
"""
import glob
import os
import re
import shlex
import subprocess
import sys
import tempfile

readme, source, build = sys.argv[1:4]
SKIP = re.compile(r"^\./scripts/|bench")
# A command word that starts the program.
PROGRAM = re.compile(r"(^|\s|&&\s*)((?:\S*/)?ufpbox)(?=\s|$)")


def blocks(text):
    """(language, lines) of every fenced code block."""
    for m in re.finditer(r"^```(\w+)\n(.*?)^```", text, re.S | re.M):
        yield m.group(1), m.group(2).splitlines()


def short(command):
    """The command with `--set ntraj=0` after the program's own words."""
    rest = command
    m = PROGRAM.search(rest)
    if not m or "--version" in command or "--help" in command:
        return command
    # Before a redirection, a pipe or a comment: the program's own words end there.
    cut = re.search(r"\s(>|\||#)", rest[m.end():])
    end = m.end() + (cut.start() if cut else len(rest) - m.end())
    return rest[:end] + " --set ntraj=0" + rest[end:]


def main():
    text = open(readme).read()
    failures = 0
    with tempfile.TemporaryDirectory(prefix="ufpbox-readme.") as work:
        os.symlink(os.path.join(source, "tools"), os.path.join(work, "tools"))
        os.symlink(os.path.join(source, "python"), os.path.join(work, "python"))
        os.symlink(os.path.join(source, "docs"), os.path.join(work, "docs"))
        os.makedirs(os.path.join(work, "build"))
        os.symlink(build, os.path.join(work, "build", "release"))
        env = dict(os.environ, HOME=work,
                   PATH=build + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"))
        env.pop("signm", None)
        env.pop("mu", None)

        def run(what, args, **kw):
            nonlocal failures
            p = subprocess.run(args, cwd=work, env=kw.pop("env", env), capture_output=True,
                               text=True, timeout=1200, **kw)
            ok = p.returncode == 0
            print(("ok   " if ok else "FAIL ") + what, flush=True)
            if not ok:
                failures += 1
                print(p.stdout[-2000:], p.stderr[-2000:], sep="\n", flush=True)

        # What ./scripts/run-example.sh leaves: what it builds (the README's
        # Python lines need the module too) and the example run in run/.
        with open(os.path.join(source, "scripts", "run-example.sh")) as f:
            target = re.search(r"--target (\S+)", f.read()).group(1)
        run(f"(the example's build target {target})",
            ["cmake", "--build", build, "--target", target])
        if not glob.glob(os.path.join(build, "python", "ufpbox", "_core*.so")):
            failures += 1
            print(f"FAIL the target {target} of scripts/run-example.sh builds no ufpbox._core")
        run("(the example run)", ["bash", "-c", short("build/release/ufpbox --signm 2 --mu 9.5 --output-dir run")])
        for lang, lines in blocks(text):
            if lang == "sh":
                for line in lines:
                    command = line.split("  #")[0].strip()
                    if not command or command.startswith("#") or SKIP.search(command):
                        continue
                    run(command, ["bash", "-c", short(command)])
            elif lang == "python":
                run("python block: " + lines[0], ["/usr/bin/python3", "-c", "\n".join(lines)])
            elif lang == "bash":
                script = os.path.join(work, "job.sh")
                with open(script, "w") as f:
                    f.write("\n".join(lines) + "\n")
                for task in ("1", "2", "3"):
                    run(f"batch job, array task {task}", ["bash", script],
                        env=dict(env, SLURM_ARRAY_TASK_ID=task))
    print(f"{failures} failures")
    return 1 if failures else 0


sys.exit(main())
