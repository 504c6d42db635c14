#!/usr/bin/env python3
"""The tables of docs/PERFORMANCE.md from the JSON file of an mvlbench run.

    bench/tablas.py build/mvlbench.json [LABEL]

LABEL names the gateway the run measured (for instance "thread-per-call engine");
it goes into the heading of the figures column.  The output is Markdown: the
targets with their verdicts, then the streams, the set-up and the held calls.
"""
import json
import sys


def num(v):
    if v is None:
        return "–"
    if isinstance(v, (int, float)) and float(v).is_integer():
        return str(int(v))
    return f"{v:.1f}" if abs(v) >= 100 else f"{v:.3g}"


def filas(escenario):
    return {r["relay"]: r for r in escenario["results"]}


def tabla(cabecera, lineas):
    salida = ["| " + " | ".join(cabecera) + " |", "|" + "---|" * len(cabecera)]
    salida += ["| " + " | ".join(str(x) for x in linea) + " |" for linea in lineas]
    return "\n".join(salida) + "\n"


def objetivos(d, etiqueta):
    lineas = []
    for t in d.get("targets", []):
        cifra = f"{num(t['mvlproxy'])} vs {t['against']} {num(t['against_value'])}"
        if t.get("ratio") is not None:
            cifra += f" ({num(t['ratio'])}×)"
        resultado = f"**{t['result']}**" if t["result"] != "met" else "met"
        nota = t.get("note", "")
        if len(nota) > 160:
            nota = nota[:157] + "..."
        lineas.append([f"{t['target']} ({t['unit']})", t["needed"], cifra, resultado, nota])
    return tabla(["target", "needed", f"latest figures ({etiqueta}, {d['machine'].get('date', '?')[:10]})",
                  "result", "note"], lineas)


def caudales(d):
    lineas = []
    nombres = {"throughput": "half duplex", "duplex": "full duplex", "echo": "full-duplex echo"}
    for e in d["scenarios"]:
        tipo, _, n = e["id"].partition("-")
        if tipo not in nombres:
            continue
        f = filas(e)
        gw, ha, di = f.get("mvlproxy", {}), f.get("haproxy", {}), f.get("direct", {})
        lineas.append([nombres[tipo], n, num(gw.get("value")), num(ha.get("value")), num(gw.get("ratio_to_reference")),
                       num(di.get("value")), num(gw.get("cpu_s_per_GiB")), num(ha.get("cpu_s_per_GiB")),
                       num(gw.get("failed")), gw.get("note", "")[:120]])
    return tabla(["mode", "streams", "mvlproxy MiB/s", "haproxy MiB/s", "/haproxy", "direct MiB/s",
                  "mvlproxy CPU s/GiB", "haproxy CPU s/GiB", "mvlproxy failed", "note"], lineas)


def medidas(d, prefijo):
    """(what follows the prefix in the scenario's id, relay, row) for every measured row."""
    for e in d["scenarios"]:
        if e["id"].startswith(prefijo):
            for nombre, r in filas(e).items():
                if r.get("measured"):
                    yield e["id"][len(prefijo):], nombre, r


def llamadas(d):
    lineas = [[c, nombre, num(r["value"]), num(r.get("ratio_to_reference")), num(r.get("p50_ms")),
               num(r.get("p99_ms")), num(r.get("p99.9_ms")), num(r.get("max_ms")), num(r.get("failed")),
               num(r.get("refused_flood")), num(r.get("relay_cpu_ms_per_call"))]
              for c, nombre, r in medidas(d, "setup-")]
    return tabla(["partners", "relay", "calls/s", "/haproxy", "p50 ms", "p99 ms", "p99.9 ms", "max ms", "failed",
                  "refused (flood rule)", "relay CPU ms/call"], lineas)


def retenidas(d):
    lineas = [[n, nombre, f"{num(r.get('tried'))} of {num(r.get('asked'))}", num(r.get("held")),
               f"{num(r.get('threads_idle'))} → {num(r.get('threads_held'))}", num(r["value"]),
               num(r.get("rss_KiB_per_call")), num(r.get("fds_held")),
               "yes" if r.get("back_to_idle") else "**no**", r.get("note", "")[:160]]
              for n, nombre, r in medidas(d, "held-")]
    return tabla(["asked", "relay", "tried", "held", "threads idle → holding", "KiB/call (PSS)", "KiB/call (RSS)",
                  "descriptors holding", "back to idle", "after the held calls"], lineas)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    with open(sys.argv[1]) as f:
        d = json.load(f)
    etiqueta = sys.argv[2] if len(sys.argv) > 2 else "mvlproxy"
    print(f"Run: {d['mode']}, {d['machine'].get('date', '?')}, {d['machine'].get('cpu', '?')}, "
          f"{d['machine'].get('cores', '?')} cores, {d['settings'].get('rounds', '?')} rounds; "
          f"gateway: {d['settings'].get('gateway_env', '?')}; descriptors: {d['settings'].get('descriptors', '?')}\n")
    for parte in (objetivos(d, etiqueta), caudales(d), llamadas(d), retenidas(d)):
        print(parte)


if __name__ == "__main__":
    main()
