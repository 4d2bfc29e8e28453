"""What the app benchmarks share: building their programs, an X server of their own, and the environment of a
fresh home that the app starts in, with nothing of the caller's Qt, XDG or app settings."""

import os
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def build(build_dir, targets):
    """Builds `targets` in `build_dir`, or in the release preset's folder (configured first) when it is None:
    the folder built in."""
    if build_dir is None:
        subprocess.run(["cmake", "--preset", "release"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
        build_dir = os.path.join(ROOT, "build", "release")
    subprocess.run(["cmake", "--build", build_dir, "--target", *targets], cwd=ROOT, check=True)
    return build_dir


def start_x_server():
    """An Xvfb of its own: the process and its display."""
    read, write = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                              pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as answer:
        number = answer.readline().strip()
    if not number:
        server.kill()
        raise RuntimeError("Xvfb did not start")
    return server, f":{number}"


def fresh_home_env(home):
    """The caller's environment without its Qt, XDG and app settings, its home and XDG folders in `home`."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("QT_", "XDG_", "KIVO_", "VANTOR_"))}
    env.update({
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
    })
    return env
