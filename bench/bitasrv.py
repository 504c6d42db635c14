#!/usr/bin/env python3
"""The log server under consoles that would hold it, as figures (never a verdict).

    bench/bitasrv.py [--bin DIR] [--bitasrv PROGRAM] [--mib-grande N] [--mib-memoria N]

Four cases, each against a bitasrv of its own in a temporary folder, on a port of the
system's choosing:

  lento     a console asks for the whole journal and reads one byte a second; meanwhile
            `mvlconsulta --state` is timed, every half second, for four seconds
  lentos4   the same with four such consoles at once
  escaneo   a journal of --mib-grande MiB (500) scanned by a filter that matches no
            line; meanwhile `mvlconsulta --state` and a one-line journal query are timed
  memoria   a query of every line of a journal of --mib-memoria MiB (60), read as fast
            as it comes: the server's peak resident memory (VmHWM) and the time taken

--bitasrv runs another build of the server (an older one, for a comparison); the
console and the journals are the same.  Figures go to standard output, one line each.
"""
import argparse
import os
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

AQUI = os.path.dirname(os.path.abspath(__file__))
MSG_ON = 1
MSG_LOG = 130
LARGO_CABECERA = 163


def linea(i, texto):
    return b'20261212 %06d B1234567X A7654321Z APLIC1 %s\n' % (i % 240000, texto)


def escribe_diario(ruta, mib):
    """A journal of about `mib` MiB of lines of about 100 bytes; its index is left to
    the server, which builds it on the first query."""
    objetivo = mib << 20
    relleno = b'x' * 40
    with open(ruta, 'wb') as f:
        escrito = 0
        i = 0
        while escrito < objetivo:
            bloque = b''.join(linea(i + k, b'Con 127.0.0.1:%d %s' % (i + k, relleno)) for k in range(10000))
            f.write(bloque)
            escrito += len(bloque)
            i += 10000


def puerto_libre():
    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    p = s.getsockname()[1]
    s.close()
    return p


def peticion(clase=2, sesion=b'0' * 24, max_lineas=0, max_bytes=0):
    p = bytearray(104)
    p[5] = clase
    p[6:30] = sesion
    p[30:38] = b'00000000'
    p[38:44] = b'000000'
    p[63:65] = struct.pack('>H', max_bytes)
    p[65:67] = struct.pack('>H', max_lineas)
    return bytes(p)


def trama(msg_id, instancia, carga=b''):
    cuerpo = struct.pack('>IIii', 0, msg_id, ord('Z'), instancia) + carga
    return struct.pack('>I', 4 + len(cuerpo)) + cuerpo


class Servidor:
    def __init__(self, programa, dir_):
        self.dir = dir_
        self.puerto = puerto_libre()
        with open(os.path.join(dir_, 'bitasrv.cfg'), 'w') as f:
            f.write('PUERTO = %d\n' % self.puerto)
        entorno = dict(os.environ, MVL_DBGL='1')
        entorno.pop('MVL_IPC_KEY_BASE', None)
        entorno.pop('MVL_TIMESCALE', None)
        self.proc = subprocess.Popen([programa], cwd=dir_, env=entorno, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        fin = time.time() + 20
        while time.time() < fin:
            try:
                socket.create_connection(('127.0.0.1', self.puerto), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError('bitasrv did not open its queue')

    def kib(self, campo):
        """A memory figure of /proc/PID/status (VmHWM: the peak resident, VmRSS: now)."""
        with open('/proc/%d/status' % self.proc.pid) as f:
            for l in f:
                if l.startswith(campo + ':'):
                    return int(l.split()[1])
        return -1

    def fin(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def consulta(bin_, puerto, *args):
    """Seconds `mvlconsulta` takes, and its exit status."""
    t = time.monotonic()
    r = subprocess.run([os.path.join(bin_, 'mvlconsulta'), '--port', str(puerto)] + list(args),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    return time.monotonic() - t, r.returncode


class Consola:
    """A console speaking the frame itself."""

    def __init__(self, puerto, instancia, rcvbuf=None):
        self.s = socket.socket()
        if rcvbuf:
            self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.s.connect(('127.0.0.1', puerto))
        self.instancia = instancia
        self.s.sendall(trama(MSG_ON, instancia))

    def pide(self, carga):
        self.s.sendall(trama(MSG_LOG, self.instancia, carga))

    def lee_lento(self, parar):
        """One byte a second until `parar` is set or the server closes."""
        self.s.settimeout(1.0)
        while not parar.is_set():
            try:
                if not self.s.recv(1):
                    return
            except socket.timeout:
                continue
            except OSError:
                return
            parar.wait(1.0)

    def lee_respuesta(self):
        """Every message of one answer: (messages, data bytes)."""
        f = self.s.makefile('rb', buffering=1 << 20)
        mensajes = 0
        datos = 0
        varios = False
        while True:
            largo = struct.unpack('>I', f.read(4))[0]
            cuerpo = f.read(largo)
            carga = cuerpo[16:]
            mensajes += 1
            if mensajes == 1:
                varios = carga[104] == 2
                datos += len(carga) - LARGO_CABECERA
                if not varios:
                    return mensajes, datos
            else:
                if not carga:
                    return mensajes, datos
                datos += len(carga)

    def cierra(self):
        self.s.close()


def cifras(nombre, tiempos):
    if not tiempos:
        print('%s: no figure' % nombre)
        return
    print('%s: n=%d median=%.3f s max=%.3f s' % (nombre, len(tiempos), statistics.median(tiempos), max(tiempos)))


def lentos(args, n):
    dir_ = tempfile.mkdtemp(prefix='bitasrv-bench-')
    try:
        escribe_diario(os.path.join(dir_, 'log.txt'), args.mib_memoria)
        srv = Servidor(args.bitasrv, dir_)
        consulta(args.bin, srv.puerto, '--max-lines', '1')  # the index, made before the clock
        parar = threading.Event()
        consolas = []
        hilos = []
        for k in range(n):
            c = Consola(srv.puerto, 5000 + k, rcvbuf=4096)
            c.pide(peticion())
            h = threading.Thread(target=c.lee_lento, args=(parar,), daemon=True)
            h.start()
            consolas.append(c)
            hilos.append(h)
        time.sleep(0.5)
        tiempos = []
        fallos = 0
        fin = time.monotonic() + 4
        while time.monotonic() < fin:
            t, rc = consulta(args.bin, srv.puerto, '--state')
            tiempos.append(t)
            fallos += rc not in (0, 1)
            time.sleep(0.5)
        parar.set()
        for c in consolas:
            c.cierra()
        cifras('%s: mvlconsulta --state with %d console(s) reading 1 byte/s' % ('lento' if n == 1 else 'lentos%d' % n, n),
               tiempos)
        if fallos:
            print('  %d state queries failed' % fallos)
        srv.fin()
    finally:
        shutil.rmtree(dir_, ignore_errors=True)


def escaneo(args):
    dir_ = tempfile.mkdtemp(prefix='bitasrv-bench-')
    try:
        t = time.monotonic()
        escribe_diario(os.path.join(dir_, 'log.txt'), args.mib_grande)
        print('escaneo: journal of %d MiB written in %.1f s' % (args.mib_grande, time.monotonic() - t))
        srv = Servidor(args.bitasrv, dir_)
        t, _ = consulta(args.bin, srv.puerto, '--max-lines', '1')
        print('escaneo: first query (the index built) %.2f s' % t)
        c = Consola(srv.puerto, 6000)
        inicio = time.monotonic()
        c.pide(peticion(sesion=b'*' + b'0' * 23))
        hecho = threading.Event()
        duracion = []

        def espera():
            c.lee_respuesta()
            duracion.append(time.monotonic() - inicio)
            hecho.set()

        threading.Thread(target=espera, daemon=True).start()
        time.sleep(0.3)
        estado = []
        linea_ = []
        while not hecho.is_set():
            estado.append(consulta(args.bin, srv.puerto, '--state')[0])
            linea_.append(consulta(args.bin, srv.puerto, '--max-lines', '1')[0])
            if len(estado) >= 20:
                break
            time.sleep(0.2)
        hecho.wait(600)
        print('escaneo: filter matching nothing over %d MiB: %.2f s' % (args.mib_grande, duracion[0] if duracion else -1))
        cifras('escaneo: mvlconsulta --state during the scan', estado)
        cifras('escaneo: mvlconsulta --max-lines 1 during the scan', linea_)
        c.cierra()
        srv.fin()
    finally:
        shutil.rmtree(dir_, ignore_errors=True)


def memoria(args):
    dir_ = tempfile.mkdtemp(prefix='bitasrv-bench-')
    try:
        escribe_diario(os.path.join(dir_, 'log.txt'), args.mib_memoria)
        srv = Servidor(args.bitasrv, dir_)
        consulta(args.bin, srv.puerto, '--max-lines', '1')
        antes = srv.kib('VmHWM')
        c = Consola(srv.puerto, 7000)
        t = time.monotonic()
        c.pide(peticion())
        mensajes, datos = c.lee_respuesta()
        t = time.monotonic() - t
        print('memoria: every line of %d MiB: %d messages, %.1f MiB of data in %.2f s (%.0f MiB/s)' %
              (args.mib_memoria, mensajes, datos / 1048576, t, datos / 1048576 / t))
        print('memoria: bitasrv peak resident %.1f MiB (%.1f MiB before the query), %.1f MiB after' %
              (srv.kib('VmHWM') / 1024, antes / 1024, srv.kib('VmRSS') / 1024))
        c.cierra()
        srv.fin()
    finally:
        shutil.rmtree(dir_, ignore_errors=True)


def main():
    a = argparse.ArgumentParser(description='The log server under consoles that would hold it, as figures.')
    a.add_argument('--bin', default=os.path.join(AQUI, '..', 'build', 'bin'), help='folder of mvlconsulta (and bitasrv)')
    a.add_argument('--bitasrv', help='the server to measure (BIN/bitasrv)')
    a.add_argument('--mib-grande', type=int, default=500, help='journal of the scan case, MiB (500)')
    a.add_argument('--mib-memoria', type=int, default=60, help='journal of the other cases, MiB (60)')
    a.add_argument('casos', nargs='*', default=['lento', 'lentos4', 'escaneo', 'memoria'])
    args = a.parse_args()
    args.bin = os.path.abspath(args.bin)
    args.bitasrv = os.path.abspath(args.bitasrv or os.path.join(args.bin, 'bitasrv'))
    for caso in args.casos:
        if caso == 'lento':
            lentos(args, 1)
        elif caso == 'lentos4':
            lentos(args, 4)
        elif caso == 'escaneo':
            escaneo(args)
        elif caso == 'memoria':
            memoria(args)
        else:
            sys.exit('unknown case %s' % caso)
        sys.stdout.flush()


if __name__ == '__main__':
    main()
