"""scripts/bench-broker's measurement: see that script. Every process it
starts it ends by its id; the broker listens on 127.0.0.1 only."""

import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition, seconds, what):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(0.02)
    raise SystemExit(f"bench-broker: {what} did not happen within {seconds} s")


def main():
    build, work, stations, slots = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    boards = stations * slots
    naviro2flash = os.path.join(build, "src/cli/naviro2flash")
    bootsim = os.path.join(build, "tools/bootsim/bootsim")
    processes = []

    def start(arguments, **kwargs):
        process = subprocess.Popen(arguments, **kwargs)
        processes.append(process)
        return process

    def end(process):
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    port = free_port()
    conf = os.path.join(work, "mosquitto.conf")
    user = os.environ.get("USER") or "root"
    with open(conf, "w") as f:
        # Persistent, so that the subscriber's session (and what waits for it)
        # outlives the restart; the stations' records wait in their journals.
        f.write(f"user {user}\nlistener {port} 127.0.0.1\nallow_anonymous true\npersistence true\n"
                f"persistence_location {work}/\nlog_dest none\nmax_queued_messages 100000\n")
    mosquitto = "/usr/sbin/mosquitto" if os.path.exists("/usr/sbin/mosquitto") else "mosquitto"

    def start_broker():
        broker = start([mosquitto, "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        def up():
            try:
                socket.create_connection(("127.0.0.1", port), 0.2).close()
                return True
            except OSError:
                return False
        wait_for(up, 10, "the broker's start")
        return broker

    try:
        broker = start_broker()
        arrivals = {}  # record_id -> [arrival times]
        subscriber = start(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-c", "-i", "bench-subscriber",
                            "-t", "naviro2/+/record", "-F", "%U %p"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)

        def listen():
            for line in subscriber.stdout:
                stamp, _, payload = line.partition(" ")
                try:
                    record = json.loads(payload)
                except ValueError:
                    continue
                arrivals.setdefault(record.get("record_id", ""), []).append(float(stamp))
        threading.Thread(target=listen, daemon=True).start()

        image = os.path.join(work, "image.bin")
        with open(image, "wb") as f:
            f.write(os.urandom(32768))
        sims_out = open(os.path.join(work, "sims.out"), "w+")
        sim = start([bootsim, "--devices", str(boards), "--baud", "460800", "--reboot-answer", "ok"], stdout=sims_out,
                    stderr=subprocess.STDOUT)
        def ports():
            sims_out.flush()
            with open(sims_out.name) as f:
                return [line.strip() for line in f if line.startswith("/dev/")]
        wait_for(lambda: len(ports()) >= boards, 20, "the simulated boards")
        lines = ports()[:boards]

        records = []
        station_processes = []
        for s in range(stations):
            folder = os.path.join(work, f"station{s}")
            os.makedirs(os.path.join(folder, "slots"))
            record = os.path.join(folder, "records.jsonl")
            records.append(record)
            arguments = [naviro2flash, "--watch", "-q", "--image", image, "--record", record, "--station", f"bench-{s}",
                         "--state", os.path.join(folder, "table.json"), "--broker", f"mqtt://127.0.0.1:{port}",
                         "--broker-topic", f"naviro2/bench-{s}"]
            for j in range(slots):
                arguments += ["--port", f"S{j}=" + os.path.join(folder, "slots", f"slot{j}")]
            station_processes.append(start(arguments, stdout=subprocess.DEVNULL,
                                           stderr=open(os.path.join(folder, "err"), "w")))
        for s in range(stations):
            wait_for(lambda s=s: os.path.exists(os.path.join(work, f"station{s}", "table.json")), 20, "the stations' start")

        # When each record's line appeared in its file, as near as a look
        # every 2 ms sees it.
        written = {}
        offsets = [0] * stations
        stop_watching = threading.Event()

        def watch():
            while not stop_watching.is_set():
                for s, path in enumerate(records):
                    try:
                        with open(path, "rb") as f:
                            f.seek(offsets[s])
                            chunk = f.read()
                    except OSError:
                        continue
                    end_of_lines = chunk.rfind(b"\n")
                    if end_of_lines < 0:
                        continue
                    now = time.time()
                    for line in chunk[:end_of_lines].split(b"\n"):
                        try:
                            written.setdefault(json.loads(line)["record_id"], now)
                        except (ValueError, KeyError):
                            pass
                    offsets[s] += end_of_lines + 1
                time.sleep(0.002)
        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()

        def plug_all():
            for s in range(stations):
                for j in range(slots):
                    os.symlink(lines[s * slots + j], os.path.join(work, f"station{s}", "slots", f"slot{j}"))

        def unplug_all():
            for s in range(stations):
                for j in range(slots):
                    os.remove(os.path.join(work, f"station{s}", "slots", f"slot{j}"))

        started = time.monotonic()
        plug_all()
        wait_for(lambda: len(written) >= boards, 300, "the first round's records")
        wait_for(lambda: len(arrivals) >= boards, 60, "the first round at the broker")
        unplug_all()
        time.sleep(0.5)  # out is out: each slot's restart window sees its board leave
        plug_all()
        # The broker away in the middle of the second round.
        wait_for(lambda: len(written) >= boards + boards // 2, 300, "half the second round")
        outage_start = time.time()
        end(broker)
        time.sleep(2)
        broker = start_broker()
        outage_end = time.time()
        wait_for(lambda: len(written) >= 2 * boards, 300, "the second round's records")
        wait_for(lambda: set(written) <= set(arrivals), 120, "every record at the broker")
        wall = time.monotonic() - started
        stop_watching.set()

        missing = set(written) - set(arrivals)
        duplicates = sum(len(times) - 1 for times in arrivals.values())
        latency = sorted((arrivals[i][0] - written[i]) * 1000 for i in written if i in arrivals)
        calm = sorted((arrivals[i][0] - written[i]) * 1000 for i in written
                      if i in arrivals and not outage_start - 1 <= written[i] <= outage_end + 1)

        def p99(values):
            return values[min(len(values) - 1, int(len(values) * 0.99))] if values else float("nan")

        print(f"| stations × slots | records | at the broker | missing | duplicates | latency median | p99 | p99 outside the outage | wall |")
        print("|---|---|---|---|---|---|---|---|---|")
        print(f"| {stations} × {slots} | {len(written)} | {len(set(arrivals) & set(written))} | {len(missing)} | {duplicates} "
              f"| {statistics.median(latency):.1f} ms | {p99(latency):.0f} ms | {p99(calm):.1f} ms | {wall:.1f} s |")
        print(f"the broker was away for {outage_end - outage_start:.1f} s in the middle of the second round; "
              f"a record waits at most the journal's pause (1 s, doubled to 60 s) once it is back")
        return 0 if not missing else 1
    finally:
        for process in reversed(processes):
            end(process)


if __name__ == "__main__":
    sys.exit(main())
