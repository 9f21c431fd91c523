#!/usr/bin/python3
"""Mail passwords through a real `kvr_desk --serve` with the test Secret
Service (tools/services/secret_service.sh) on its session bus: a start maps no
libsecret; save_servers puts the passwords into the keyring, so nothing in the
data folder holds them or a key; a restart loads the same passwords; the same
folder started on another user's session bus loads the accounts without them.
Skipped (77) when the service is not running."""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge_client import Checks, Desk  # noqa: E402

DESK = sys.argv[1]
check = Checks()


def service_env():
    run_dir = os.environ.get("KVR_TEST_RUN_DIR")
    if not run_dir:
        return None
    try:
        with open(os.path.join(run_dir, "secret_service.env"), encoding="utf-8") as f:
            kv = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    except OSError:
        return None
    if not kv.get("DBUS_SESSION_BUS_ADDRESS") or not kv.get("OTHER_DBUS_SESSION_BUS_ADDRESS"):
        return None
    return kv


def server(i, password):
    return {"id": f"s{i}", "name": f"邮箱 {i}", "server_type": "imap", "server_address": "imap.example.com",
            "port": 993, "username": f"user{i}@example.com", "password": password, "use_ssl": True,
            "auto_check": False, "check_interval": 30, "is_default": i == 0,
            "last_connection_time": None, "connection_status": None}


def mapped(proc, name):
    with open(f"/proc/{proc.pid}/maps") as f:
        return name in f.read()


def every_byte_below(folder):
    data = b""
    for root, _, files in os.walk(folder):
        for name in files:
            with open(os.path.join(root, name), "rb") as f:
                data += f.read()
    return data


def main():
    env = service_env()
    if env is None:
        print("skip: the test Secret Service is not running")
        return 77
    bus, other_bus = env["DBUS_SESSION_BUS_ADDRESS"], env["OTHER_DBUS_SESSION_BUS_ADDRESS"]
    accounts = [server(0, 'p"a\\ss wörd'), server(1, "second-pw"), server(2, "")]
    with tempfile.TemporaryDirectory() as tmp:
        data, state = os.path.join(tmp, "data"), os.path.join(tmp, "state")
        desk = Desk(DESK, data, state, bus)
        try:
            check(not mapped(desk.proc, "libsecret"), "a start maps no libsecret")
            st, body = desk.invoke("save_servers", {"servers": accounts})
            check(st == 200 and body is None, f"save_servers stores the list ({st} {body})")
            check(mapped(desk.proc, "libsecret"), "the save loaded libsecret")
            app_dir = desk.app_dir
        finally:
            desk.stop()
        on_disk = every_byte_below(app_dir)
        check(not any(a["password"].encode() in on_disk for a in accounts if a["password"]),
              "no file of the data folder holds a password")
        check(not os.path.exists(os.path.join(app_dir, "password.key")), "no key file in the data folder")
        with open(os.path.join(app_dir, "servers.json"), encoding="utf-8") as f:
            check(f.read().count('"password": "kvr-keyring:v1:') == 2, "servers.json holds two references")

        desk = Desk(DESK, data, state, bus)
        try:
            st, body = desk.invoke("load_servers")
            check(st == 200 and body == accounts, f"a restart loads the same passwords ({st})")
        finally:
            desk.stop()

        # The folder copied to another user: their keyring has none of the items.
        other = os.path.join(tmp, "other")
        shutil.copytree(data, os.path.join(other, "data"))
        desk = Desk(DESK, os.path.join(other, "data"), os.path.join(other, "state"), other_bus)
        try:
            st, body = desk.invoke("load_servers")
            without = [dict(a, password="") for a in accounts]
            check(st == 200 and body == without, f"another user loads the accounts without their passwords ({st})")
        finally:
            desk.stop()
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main())
