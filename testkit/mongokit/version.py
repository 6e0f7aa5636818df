"""Version texts and build information of the imitated server."""
import json

from . import kitconfig

GIT_VERSION = "0000000000000000000000000000000000000000"


def build_info():
    v = kitconfig.version()
    major, minor, patch = kitconfig.version_tuple(v)
    return {
        "version": v,
        "gitVersion": GIT_VERSION,
        "modules": [],
        "allocator": "system",
        "javascriptEngine": "none",
        "sysInfo": "deprecated",
        "versionArray": [major, minor, patch, 0],
        "openssl": {"running": "OpenSSL", "compiled": "OpenSSL"},
        "buildEnvironment": {"distmod": "debian12", "distarch": "x86_64",
                             "target_arch": "x86_64", "target_os": "linux"},
        "bits": 64,
        "debug": False,
        "maxBsonObjectSize": 16 * 1024 * 1024,
        "storageEngines": ["mongokit"],
    }


# The highest wire version each release speaks (MongoDB's release notes:
# 3.2 is 4, 3.4 is 5, 3.6 is 6, 4.0 is 7, 4.2 is 8, 4.4 is 9, 5.0 is 13,
# 6.0 is 17, 7.0 is 21).
_WIRE_VERSIONS = [((7, 0), 21), ((6, 0), 17), ((5, 0), 13), ((4, 4), 9), ((4, 2), 8), ((4, 0), 7), ((3, 6), 6),
                  ((3, 4), 5), ((3, 2), 4), ((3, 0), 3), ((2, 6), 2)]


def max_wire_version():
    major, minor, _ = kitconfig.version_tuple()
    for (vmaj, vmin), wire in _WIRE_VERSIONS:
        if (major, minor) >= (vmaj, vmin):
            return wire
    return 0


def at_least(major, minor):
    return kitconfig.version_tuple()[:2] >= (major, minor)


def version_text(program="db"):
    """What `mongod --version` prints: up to 4.2 the text form (a "git
    version:", "OpenSSL version:", "allocator:", "modules:" and "build
    environment:" block, no `{`); from 4.4 on the "db version" line followed
    by the Build Info JSON."""
    v = kitconfig.version()
    if kitconfig.version_tuple(v) < (4, 4, 0):
        return ("%s version v%s\ngit version: %s\nOpenSSL version: OpenSSL\n"
                "allocator: system\nmodules: none\nbuild environment:\n"
                "    distmod: debian12\n    distarch: x86_64\n    target_arch: x86_64\n"
                % (program, v, GIT_VERSION))
    info = {"version": v, "gitVersion": GIT_VERSION, "openSSLVersion": "OpenSSL",
            "modules": [], "allocator": "system",
            "environment": {"distmod": "debian12", "distarch": "x86_64", "target_arch": "x86_64"}}
    return "%s version v%s\nBuild Info: %s\n" % (program, v, json.dumps(info, indent=4))
