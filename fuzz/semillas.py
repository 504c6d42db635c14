#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into corpus/<target>/: small inputs that
reach the main paths of each reader (well-formed records and files, and the usual
near misses).  Run again after a change of the formats; the files are committed."""
import os
import struct

AQUI = os.path.dirname(os.path.abspath(__file__))


def escribe(objetivo, nombre, datos):
    d = os.path.join(AQUI, 'corpus', objetivo)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, nombre), 'wb') as f:
        f.write(datos if isinstance(datos, bytes) else datos.encode('latin-1'))


def nif(texto):
    # first character, seven digits packed after a zero half, last character
    d = '0' + texto[1:8]
    return bytes([ord(texto[0])]) + bytes(int(d[i]) << 4 | int(d[i + 1]) for i in range(0, 8, 2)) + texto[8].encode()


def datos_usuario(llamado='A7654321Z', llamante='B1234567X', apl='APLIC1', largo=0x13, version=0xA4):
    return bytes([largo, version]) + nif(llamado) + nif(llamante) + apl.encode()


def encapsulado(ud, ip=(127, 0, 0, 1), puerto=7001, nombre=b'', tipo=0x0B, ident=0xFF):
    r = bytearray(112)
    r[0], r[1], r[3] = 0x6F, tipo, 0x14
    r[4:24] = ud[:20]
    r[39] = ident
    r[40:42] = struct.pack('>H', puerto)
    r[42:46] = bytes(ip)
    r[47] = len(nombre)
    r[48:48 + len(nombre)] = nombre
    return bytes(r)


# EBCDIC (IBM-284) of upper-case letters, digits, '.' and '-'
def ebcdic(texto):
    t = {'.': 0x4B, '-': 0x60}
    for i, c in enumerate('ABCDEFGHI'):
        t[c] = 0xC1 + i
    for i, c in enumerate('JKLMNOPQR'):
        t[c] = 0xD1 + i
    for i, c in enumerate('STUVWXYZ'):
        t[c] = 0xE2 + i
    for i in range(10):
        t[str(i)] = 0xF0 + i
    return bytes(t[c] for c in texto)


def registros():
    ud = datos_usuario()
    semillas = {
        'usuario': ud + b'datos que siguen',
        'usuario-21': datos_usuario(largo=0x14) + b'Z',
        'usuario-35': bytes([34, 0xA4]) + b'0' * 33,
        'version3': datos_usuario(version=0xA3),
        'segundo-malo': b'\x13\x99' + b'x' * 18,
        'longitud-0': b'\x00\xA4',
        'longitud-255': b'\xFF\xA4' + b'\x00' * 254,
        'nif-no-numerico': ud[:3] + b'\x01\x23\x4F\x00' + ud[7:],
        'aplicacion-guion': ud[:14] + b'APL-01',
        'peticion-ip': encapsulado(ud),
        'peticion-nombre': encapsulado(ud, ip=(0, 1, 2, 3), nombre=ebcdic('HOST.EXAMPLE')),
        'peticion-tipo-a4': encapsulado(ud, tipo=0xA4),
        'peticion-sin-id': encapsulado(ud, ident=0),
        'peticion-nombre-lleno': encapsulado(ud, ip=(0, 0, 0, 0), nombre=b'\xC1' * 63)[:111] + b'\xC1',
        'truncado': ud[:7],
    }
    for nombre, datos in semillas.items():
        escribe('primer_registro', nombre, datos)
        escribe('validadores', nombre, datos)


def configuracion():
    escribe('configuracion', 'ejemplo', '[0.0.0.0:7777]\nentidad = 100000000:199999999, A12345678\n'
            'ip morvale = host1:7001, host2\n[]\n[0.0.0.0:7777]\ntipo = local\nip morvale = 10.0.0.5\n')
    escribe('configuracion', 'rangos', '[127.0.0.1:7000]\r\n  entidad = :500000000, 500000000:, 5:3\r\n'
            'ip morvale = a:1\r\n[]\r\n')
    escribe('configuracion', 'sin-puerto', '[10.1.1.1]\nentidad=A1B\nip morvale=x\n')
    escribe('configuracion', 'errores', '# comentario\n[1.2.3.4:1]\nclave sin igual\n[]\n[5.6.7.8:2]\nopcion = 1\n[]\n')
    escribe('configuracion', 'muchos-hosts', '[127.0.0.1:1]\nip morvale = ' + ', '.join('h%d:%d' % (i, i) for i in range(12)) + '\n[]\n')
    escribe('configuracion', 'muchos-filtros', '[127.0.0.1:2]\nentidad = ' + ', '.join(str(100000000 + i) for i in range(60))
            + '\nip morvale = 127.0.0.1\n[]\n')


def listas():
    escribe('ip_permitidas', 'varias', '127.0.0.1\n10.1.\n0.0.0.0\n   \n192.168.1.1\n')
    escribe('ip_permitidas', 'larga', '1234567890123456789012345\n' * 3)
    escribe('ip_sin_traza', 'varias', '127.0.0.1\r\n192.168.1.10\n\n1.2.3\n')
    escribe('ip_sin_traza', 'once', ''.join('10.0.0.%d\n' % i for i in range(11)))
    escribe('ip_sin_traza', 'larga', '1234567890123456\n')
    # two carriage returns: the second is taken as a character of the line
    escribe('ip_sin_traza', 'dos-retornos', b'.\r\r\xd2\xbd\xbd\xbd\xbd\xff00\x87.00\n.0.1\n\n1')
    escribe('parametros', 'morvalepx', 'LOGF_MAX = 1000000\nPUERTO=8120\n')
    escribe('parametros', 'comillas', 'NOMBRE = "dos\nlineas"\nLOGF_MAX=1\nLOGF_MAX = 2\n')
    escribe('parametros', 'sin-igual', 'LOGF_MAX\n= valor\n')
    # The whole file is read: a parameter past the first kilobyte, and a value that
    # straddles byte 1023 (read as 100 when only 1023 bytes were).
    escribe('parametros', 'pasado-1k', 'RELLENO = ' + '#' * 2000 + '\nLOGF_MAX = 300\n')
    escribe('parametros', 'a-caballo-1023', 'RELLENO=' + '#' * 1004 + '\nLOGF_MAX=10000000\n')


def formato():
    cabeza = bytes([0x40]) + struct.pack('<8i', 5, -3, 7, 0, 65, 0x7F000001, 12, 3)
    for nombre, f in {
        'todas': '%s %d %5.3u %08x %X %o %p %c %I %m %M %S %t %q %v %% %z',
        'estrellas': '%*d|%.*s|%0*.*q|%*.*v',
        'ceros': '%0.5q %0.7v %05d %.0d',
        'anchos': '%999999999d %.99999999s %2147483647x',
        'final': 'texto %',
    }.items():
        escribe('syslog_formato', nombre, cabeza + f.encode())
    # Peer bytes in the texts: a NIF whose last byte is a line feed or a carriage
    # return, a host's name with EBCDIC 0x25 (a line feed once converted).
    for nombre, f in {
        'nif-salto': 'Con 127.0.0.1:7(H)-127.0.0.1:8 T:1 (Loc:%.9s, Rem:%.9s, Apl:%.6s)\nA1234567\r\n',
        'nombre-salto': '[DameIPPuertoDestino]getaddrinfo(HOST\nFALSO) error: %s\r',
    }.items():
        escribe('syslog_formato', nombre, cabeza + f.encode())
    escribe('syslog_formato', 'pequeno', bytes([1]) + bytes(32) + b'%s%s%s')
    escribe('syslog_formato', 'cero', bytes([0]) + bytes(32) + b'nada')


def trama(msg_id, tipo, instancia, carga, largo=None):
    if largo is None:
        largo = 4 + 16 + len(carga)
    return struct.pack('>IIIii', largo, 0, msg_id, tipo, instancia) + carga


def ipc():
    escribe('trama_ipc', 'una', trama(130, 120, 0, b'hola'))
    escribe('trama_ipc', 'dos', trama(3, 7, 1, b'') + trama(130, 120, 0, b'x' * 100))
    escribe('trama_ipc', 'larga', trama(130, 1, 0, b'y' * 4096))
    escribe('trama_ipc', 'demasiado-larga', trama(130, 1, 0, b'', largo=4 + 16 + 4097))
    escribe('trama_ipc', 'corta', trama(130, 1, 0, b'', largo=3))
    escribe('trama_ipc', 'cortada', trama(130, 1, 0, b'z' * 50)[:30])
    # hostile peers: a prefix cut short, a flood of ON frames from one identity, a
    # STOP from senders the queue refuses
    escribe('trama_ipc', 'prefijo-cortado', trama(130, 1, 0, b'')[:2])
    escribe('trama_ipc', 'rafaga-on', trama(1, ord('Z'), 77, b'') * 2000)
    escribe('trama_ipc', 'stop-rechazado', trama(3, 0, 0, b'') + trama(3, ord('A'), 1, b'x'))


def peticion(clase, sesion=b'', fecha=b'', hora=b'', primero=0, ultimo=0, sentido=1, max_bytes=4000, max_lineas=100):
    p = bytearray(104)
    p[1] = clase
    p[6:6 + len(sesion)] = sesion
    p[30:30 + len(fecha)] = fecha
    p[38:38 + len(hora)] = hora
    p[44:53] = b'%09d' % primero
    p[53:62] = b'%09d' % ultimo
    p[62] = sentido
    p[63:65] = struct.pack('>H', max_bytes)
    p[65:67] = struct.pack('>H', max_lineas)
    return bytes(p)


def logserver():
    diario = b''.join(b'2026121%d 10000%d B1234567X A7654321Z APLIC1 Con 127.0.0.1:5-127.0.0.1:6(H) T:1\n' % (i % 10, i % 10)
                      for i in range(30))
    diario += b'20261212 235959                            LISTEN [127.0.0.1:7777][socket 3]\n'
    escribe('peticion_logserver', 'estado', peticion(1))
    escribe('peticion_logserver', 'cfg', peticion(3))
    escribe('peticion_logserver', 'log-adelante', peticion(2, fecha=b'20261212', hora=b'100000') + diario)
    escribe('peticion_logserver', 'log-atras', peticion(2, primero=5, ultimo=20, sentido=2) + diario)
    escribe('peticion_logserver', 'log-sesion', peticion(2, sesion=b'B1234567XA7654321ZAPLIC1', max_lineas=3) + diario)
    escribe('peticion_logserver', 'log-sin-indice', peticion(2, max_bytes=100)[:103] + b'\x01' + diario)
    escribe('peticion_logserver', 'corta', b'\x00\x02')
    # a Sesion of NULs (it must match no line), record numbers padded with blanks
    escribe('peticion_logserver', 'log-sesion-nul', peticion(2, sesion=b'\x00' * 24) + diario)
    blancos = bytearray(peticion(2, sentido=1))
    blancos[44:53] = b'        5'
    blancos[53:62] = b'   12    '
    escribe('peticion_logserver', 'log-registros-blancos', bytes(blancos) + diario)


def cabecera_proxy():
    # The reader looks at the bytes in pieces of (the byte at its position modulo 32,
    # plus one): what the seeds begin with sets the first piece.
    firma = bytes([0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A])
    v4 = bytes([10, 1, 2, 3, 127, 0, 0, 1]) + struct.pack('>HH', 40000, 7777)
    ud = datos_usuario()

    def v2(ver_cmd, familia, resto, largo=None):
        return firma + bytes([ver_cmd, familia]) + struct.pack('>H', len(resto) if largo is None else largo) + resto

    escribe('cabecera_proxy', 'v1', b'PROXY TCP4 10.1.2.3 127.0.0.1 40000 7777\r\n' + ud)
    escribe('cabecera_proxy', 'v1-unknown', b'PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n' + ud)
    escribe('cabecera_proxy', 'v1-tcp6', b'PROXY TCP6 2001:db8::1 ::ffff:10.0.0.1 1 65535\r\n')
    escribe('cabecera_proxy', 'v1-larga', b'PROXY UNKNOWN ' + b'x' * 100 + b'\r\n')
    escribe('cabecera_proxy', 'v1-cortada', b'PROXY TCP4 10.1.2.3 127.0')
    escribe('cabecera_proxy', 'v2', v2(0x21, 0x11, v4) + ud)
    escribe('cabecera_proxy', 'v2-local', v2(0x20, 0x00, b''))
    escribe('cabecera_proxy', 'v2-tlv', v2(0x21, 0x11, v4 + bytes([0x04, 0, 2, 0, 0, 0x05, 0, 4]) + b'uid!'))
    escribe('cabecera_proxy', 'v2-mapeada', v2(0x21, 0x21, bytes(10) + b'\xff\xff' + bytes([10, 1, 2, 3]) + bytes(16) +
                                                struct.pack('>HH', 1, 2)))
    escribe('cabecera_proxy', 'v2-unix', v2(0x21, 0x31, b'/run/a' + bytes(210)))
    escribe('cabecera_proxy', 'v2-larga', v2(0x21, 0x11, v4, largo=600))
    escribe('cabecera_proxy', 'v2-corta', v2(0x21, 0x11, v4[:8]))
    escribe('cabecera_proxy', 'registro', ud)


def http():
    # The first byte chooses the size of the pieces the request comes in (it modulo 16,
    # plus one): 0 dribbles it a byte at a time, as a slow client does.
    scrape = b'GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:9470\r\nAccept: text/plain;version=0.0.4\r\n\r\n'
    escribe('peticion_http', 'scrape', b'\x0f' + scrape)
    escribe('peticion_http', 'goteo', b'\x00' + scrape)
    escribe('peticion_http', 'goteo-sin-fin', b'\x00' + b'GET /metrics HTTP/1.1\r\nX-Lento: ' + b'a' * 300)
    escribe('peticion_http', 'dos-seguidas', b'\x03' + scrape + b'HEAD /metrics HTTP/1.0\r\n\r\n')
    escribe('peticion_http', 'cuerpo', b'\x05POST /metrics HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd')
    escribe('peticion_http', 'trozos', b'\x07POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n')
    escribe('peticion_http', 'version', b'\x01GET / HTTP/2.0\r\n\r\n')
    escribe('peticion_http', 'saltos-lf', b'\x02GET /metrics HTTP/1.0\nConnection: keep-alive\n\n')


if __name__ == '__main__':
    registros()
    configuracion()
    listas()
    formato()
    ipc()
    logserver()
    cabecera_proxy()
    http()
