#!/usr/bin/env bash
# Test Dovecot on loopback: `start` makes a throw-away CA, config, users and
# Maildir fixtures under $KVR_TEST_RUN_DIR/dovecot, starts Dovecot on four
# free high ports and writes what the tests need to $KVR_TEST_RUN_DIR/dovecot.env
# (ports, CA path, users and passwords as KEY=VALUE lines, the passwords
# hex-encoded since they hold quotes, backslashes and non-ASCII); `stop` ends
# that instance. Several runs on one machine each use their own folder and ports.
set -euo pipefail
cmd="${1:-}"
root="$(cd "$(dirname "$0")/../.." && pwd)"
run_dir="${KVR_TEST_RUN_DIR:?KVR_TEST_RUN_DIR must be set}"
base="$run_dir/dovecot"
env_file="$run_dir/dovecot.env"

stop() {
  if [ -f "$base/run/master.pid" ]; then
    pid=$(cat "$base/run/master.pid")
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -f "$env_file"
}

start() {
  command -v dovecot >/dev/null || { echo "dovecot.sh: dovecot is not installed" >&2; exit 1; }
  [ -f "$base/run/master.pid" ] && stop
  rm -rf "$base"
  mkdir -p "$base/run" "$base/state" "$base/tls" "$base/home"
  chmod 755 "$run_dir" "$base" "$base/home"

  # Test CA and a server certificate for localhost / 127.0.0.1.
  (cd "$base/tls"
   openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=kvr test CA" \
     -keyout ca.key -out ca.pem >/dev/null 2>&1
   openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout server.key -out server.csr >/dev/null 2>&1
   printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > ext.cnf
   openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
     -extfile ext.cnf -out server.pem >/dev/null 2>&1
   # A second CA that signed nothing: a client trusting only it must refuse the server.
   openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=kvr other CA" \
     -keyout other.key -out other-ca.pem >/dev/null 2>&1)

  read -r p_imap p_imaps p_pop3 p_pop3s < <(/usr/bin/python3 - <<'PY'
import socket
socks = []
for _ in range(4):
    s = socket.socket(); s.bind(("127.0.0.1", 0)); socks.append(s)
print(*[s.getsockname()[1] for s in socks])
PY
)
  # Users: a password with a quote, a backslash and non-ASCII text.
  pw_main='pa"ss\wörd'
  pw_bench='bench-pw'
  /usr/bin/python3 "$root/tools/services/mail_fixtures.py" "$base/home" >/dev/null
  # Mailboxes the archive-run tests fill themselves, one per test.
  archive_users="archive1 archive2 archive3 archive4 archive5 archive6 archive7 archive8 archive9 archive10 archive11 archive12 archive13 archrerun archcopies archlinks archbench archtwins1 archtwins2 archtwins3 archtwins4 archtwins5 archtwins6 archtwins7 archtwins8 archtwins9 archtwins10 archtwins11 archtwins12 archtwins13 archtwins14 archtwins15 archidchange archlinktwins archziptwins archdisk archretry archfull archnames archrows archnote archocr5xx archocrfinal archziptmp archziptmpfull archzipfull linkkept linkbound link404 linkhost cloudexpired cloudnone linkupgrade archdeleted archupgradea archupgradeb archidfull archclose"
  # The twin tables: each case its own mailbox.
  for i in $(seq 1 15); do archive_users="$archive_users archtwins${i}f"; done
  for i in $(seq 1 8); do archive_users="$archive_users archlinktw$i"; done
  for i in $(seq 1 8); do archive_users="$archive_users archrendtw$i"; done
  # Link retries under a clock set ahead, a mail back for another part, the
  # scan log of links that gave nothing.
  archive_users="$archive_users linkahead linkownday linklog"
  # Upgraded link-only mails: links rendered anew, failed, or kept without a file.
  archive_users="$archive_users archuplink archuplinkdel linknofile linkunread linkbefore2 archlinkfail archlinkfailx archtwinunread"
  # Documents quoting another's invoice number, folios behind links, links kept as copies.
  archive_users="$archive_users judge judgeretype judgecopy"
  # Air itineraries of either form attached and behind links; folios printing their invoice's date.
  archive_users="$archive_users airjudge airupgrade foliodated"
  # One document twice in a mail, re-sent in other mails, and its first gone.
  archive_users="$archive_users copiesone copiesmany copiesgone copiesupgrade"
  # Scans known by their bytes, railway and air documents rendered again, files typed by their own text.
  archive_users="$archive_users keyscans keyrailair keykinds keykindsup"
  # Folios and itineraries that speak of their invoice on top (and their earlier reading); reissues quoting their original.
  archive_users="$archive_users keytitles keytitlesup keyreissues"
  # Itineraries of every layout, an older air itinerary and its change, documents stored before the upgrade.
  archive_users="$archive_users keylayouts keychange keyupgrade"
  # Copies kept through an id change of the mailbox, handed to the next copy
  # whose file opens; re-sent folios that come back when the first goes.
  archive_users="$archive_users copiesrenamed copiesheir1 copiesheir2 copiesheir3 foliorepeat1 foliorepeat2 foliorepeat3 foliorepeat4"
  # Documents stored before a run that re-sent them, files two names type
  # apart, folios the user deleted.
  archive_users="$archive_users earlier1 earlier2 namedtwice namedupgrade userfolio foliorepeat5"
  for i in $(seq 1 8); do archive_users="$archive_users archrealtw$i"; done
  # A data folder reached through a link, upgraded with its links' files.
  archive_users="$archive_users linkedstay linkedmoved"
  # Accounts edited during a run; accounts behind a locked keyring.
  archive_users="$archive_users archedits archeditlink archeditbad archlocked"
  # Mails whose content could not be fetched: a dropped line, broken mails.
  archive_users="$archive_users archdrop archpartial archnofetch"
  # Servers that stop answering, restart or answer slowly during a run;
  # messages the server cannot read, in a run and in a scan.
  archive_users="$archive_users archstall archrestart archunread archunread10 archunread11 archunread25 archunreadedge archscansilent scanunread scanunreadrows fetchunread fetchcut scanbound scansilent fetchsilent fetchrestart fetchslow"
  # Users whose password a test changes during a run. Dovecot reads a passwd
  # file again at most once a second, so their logins are checked by a
  # script that reads their own file at every login.
  changing_users="archpwbodies archpwkept archpwearlier"
  archive_users="$archive_users $changing_users"
  for u in $archive_users; do mkdir -p "$base/home/$u/Maildir/cur" "$base/home/$u/Maildir/new" "$base/home/$u/Maildir/tmp"; done
  chown -R 65534:65534 "$base/home"
  hexpw() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
  {
    printf 'kvr:{PLAIN}%s:65534:65534::%s/kvr\n' "$pw_main" "$base/home"
    printf 'empty:{PLAIN}%s:65534:65534::%s/empty\n' "$pw_main" "$base/home"
    printf 'bench:{PLAIN}%s:65534:65534::%s/bench\n' "$pw_bench" "$base/home"
    for u in $archive_users; do
      case " $changing_users " in *" $u "*) continue ;; esac
      printf '%s:{PLAIN}archive-pw:65534:65534::%s/%s\n' "$u" "$base/home" "$u"
    done
  } > "$base/passwd"
  chmod 644 "$base/passwd"
  for u in $changing_users; do printf '%s:{PLAIN}archive-pw:65534:65534::%s/%s\n' "$u" "$base/home" "$u"; done \
    > "$base/passwd-changing"
  chmod 644 "$base/passwd-changing"
  # The checkpassword protocol: user and password on fd 3; on a match the
  # reply program named by the first argument is run, else exit 1.
  cat > "$base/checkpassword.py" <<PY
#!/usr/bin/python3
import os, sys
data = b""
while True:
    chunk = os.read(3, 4096)
    if not chunk:
        break
    data += chunk
fields = data.split(b"\\0")
user, password = fields[0], fields[1] if len(fields) > 1 else b""
with open("$base/passwd-changing", "rb") as f:
    for line in f:
        parts = line.rstrip(b"\\n").split(b":")
        if parts[0] == user and parts[1] == b"{PLAIN}" + password:
            os.environ["USER"] = user.decode()
            if os.environ.get("AUTHORIZED") == "1":
                os.environ["AUTHORIZED"] = "2"
            os.execv(sys.argv[1], sys.argv[1:])
sys.exit(1)
PY
  chmod 755 "$base/checkpassword.py"

  cat > "$base/dovecot.conf" <<CONF
protocols = imap pop3
listen = 127.0.0.1
base_dir = $base/run
state_dir = $base/state
log_path = $base/dovecot.log
info_log_path = $base/dovecot.log
ssl = yes
ssl_cert = <$base/tls/server.pem
ssl_key = <$base/tls/server.key
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = no
auth_mechanisms = plain login
auth_failure_delay = 0
first_valid_uid = 1000
mail_location = maildir:~/Maildir
default_internal_user = nobody
default_login_user = nobody
pop3_uidl_format = %08Xu%08Xv
passdb {
  driver = checkpassword
  args = $base/checkpassword.py
  username_filter = $changing_users
  result_failure = return-fail
}
passdb {
  driver = passwd-file
  args = scheme=PLAIN $base/passwd
}
userdb {
  driver = passwd-file
  args = $base/passwd
}
userdb {
  driver = passwd-file
  args = $base/passwd-changing
}
service anvil {
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
service imap-login {
  inet_listener imap {
    address = 127.0.0.1
    port = $p_imap
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = $p_imaps
    ssl = yes
  }
}
service pop3-login {
  inet_listener pop3 {
    address = 127.0.0.1
    port = $p_pop3
  }
  inet_listener pop3s {
    address = 127.0.0.1
    port = $p_pop3s
    ssl = yes
  }
}
CONF
  # Its output goes to a file: the daemon must not hold the caller's pipes open.
  if ! TZ=UTC dovecot -c "$base/dovecot.conf" </dev/null >"$base/start.log" 2>&1; then
    cat "$base/start.log" >&2
    exit 1
  fi
  for _ in $(seq 1 100); do
    if /usr/bin/python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$p_imaps),0.2)" 2>/dev/null; then
      break
    fi
    sleep 0.1
  done
  umask 077
  cat > "$env_file" <<ENV
IMAP_PORT=$p_imap
IMAPS_PORT=$p_imaps
POP3_PORT=$p_pop3
POP3S_PORT=$p_pop3s
CA_FILE=$base/tls/ca.pem
OTHER_CA_FILE=$base/tls/other-ca.pem
USER=kvr
PASSWORD_HEX=$(hexpw "$pw_main")
EMPTY_USER=empty
BENCH_USER=bench
BENCH_PASSWORD_HEX=$(hexpw "$pw_bench")
ENV
  chmod 644 "$env_file"
  echo "dovecot.sh: started (imaps $p_imaps, imap $p_imap, pop3s $p_pop3s, pop3 $p_pop3)"
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: dovecot.sh start|stop" >&2; exit 2 ;;
esac
