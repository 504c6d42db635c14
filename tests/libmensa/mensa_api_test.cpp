// The queue API of libmensa.so, driven by a test program that owns a queue, with
// peers played over loopback.  Each test runs in a process of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#endif

#include "platform/entorno.h"
#include "tests/libmensa/dueno.h"

namespace {

using namespace prueba;
using namespace std::chrono_literals;

// The data message ID used throughout; the registry log names it LeerLogPasarelas.
constexpr int kLeerLog = 130;  // a message ID of the table that carries data

// A qid as text, for building the expected log and error lines.
std::string Id(int qid) { return std::to_string(qid); }

TEST(MensaControl, OnRegistersAndOffUnregistersOnlyClients) {
  struct Caso {
    IpcClientId peer;
    bool registradoTrasOff;  // a server's OFF leaves its entry
  };
  // A client of type 'M', a server at instance 0 of type 'N', and a lower-case type 'z'; only the
  // server keeps its entry after OFF.
  const Caso casos[] = {{{'M', 1234}, false}, {{'N', 0}, true}, {{'z', 7}, false}};
  EnProcesoPropio([&] {
    Dueno d;
    ASSERT_EQ(d.Crea(), 0);
    for (const Caso& c : casos) {
      SCOPED_TRACE(std::to_string(c.peer.type) + ":" + std::to_string(c.peer.instance));
      Par par;
      ASSERT_TRUE(d.Registra(par, c.peer));
      const int qid = QidDe(c.peer);
      EXPECT_GE(qid, 0);
      ASSERT_TRUE(par.EnviaFrame(IPC_MSG_OFF, c.peer.type, c.peer.instance));
      // A data frame after OFF on the same connection lets one Poll take ON and OFF internally and
      // then return the data, so the registry check below sees OFF already handled.
      ASSERT_TRUE(par.EnviaFrame(kLeerLog, c.peer.type, c.peer.instance, "fin"));
      // The first thing handed to the caller is the data message, not ON or OFF.
      Mensaje m = d.Poll(static_cast<int>(kPlazo.count()));
      EXPECT_EQ(m.rc, 3);
      EXPECT_EQ(m.msgId, kLeerLog);
      EXPECT_EQ(m.payload, "fin");
      EXPECT_EQ(m.de.type, c.peer.type);
      EXPECT_EQ(m.de.instance, c.peer.instance);
      EXPECT_EQ(QidDe(c.peer) >= 0, c.registradoTrasOff);
      if (c.peer.instance == 0) {
        // The instance-0 peer's ON line names it as the MORVALE/P server.
        EXPECT_NE(d.Log().find("[IPC][ON][QId " + Id(qid) + "]: servidor MORVALE/P\n"), std::string::npos);
      }
    }
  });
}

TEST(MensaControl, KeepAliveIsAnsweredAtOnceWithTheOwnIdentity) {
  EnProcesoPropio([] {
    Dueno d({'N', 4242});
    ASSERT_EQ(d.Crea(), 0);
    Par par;
    ASSERT_TRUE(d.Registra(par, {'U', 31}));
    // The KeepAlive is followed by data so that the Poll that returns the data has already handled
    // the KeepAlive; rc 1 is the one byte of "x".
    ASSERT_TRUE(par.EnviaFrame(IPC_MSG_KEEPALIVE, 'U', 31));
    ASSERT_TRUE(par.EnviaFrame(kLeerLog, 'U', 31, "x"));
    Mensaje m = d.Poll(static_cast<int>(kPlazo.count()));
    EXPECT_EQ(m.rc, 1);
    EXPECT_EQ(m.msgId, kLeerLog);
    auto f = par.LeeFrame(kPlazo);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->largo, 16u) << "a header-only frame written by the library counts what follows the prefix";
    EXPECT_EQ(f->msgId, static_cast<uint32_t>(IPC_MSG_KEEPALIVE));
    EXPECT_EQ(f->type, 'N');
    EXPECT_EQ(f->instance, 4242);
    // Exactly one answer frame was sent back for the one KeepAlive.
    EXPECT_TRUE(par.NadaPendiente());
  });
}

TEST(MensaControl, ReceiveMsgQueueIDHandsControlMessagesOver) {
  struct Caso {
    int msgId;
    bool lineaOnOff;
  };
  const Caso casos[] = {{IPC_MSG_ON, true}, {IPC_MSG_OFF, true}, {IPC_MSG_KEEPALIVE, false}};
  EnProcesoPropio([&] {
    Dueno d;
    ASSERT_EQ(d.Crea(), 0);
    Par par;
    ASSERT_TRUE(d.Registra(par, {'M', 55}));
    const int qid = QidDe({'M', 55});
    ASSERT_GE(qid, 0);
    for (const Caso& c : casos) {
      SCOPED_TRACE(c.msgId);
      CapturaStderr err;
      ASSERT_TRUE(par.EnviaFrame(static_cast<uint32_t>(c.msgId), 'M', 55));
      uint16_t msgId = 0;
      IpcClientId de{0, 0};
      char buf[16];
      // Last argument 0 waits; on this path ON, OFF and KeepAlive are returned to the caller with
      // rc 0 and their own ID instead of being handled.
      EXPECT_EQ(ReceiveMsgQueueID(qid, &msgId, buf, sizeof buf, &de, 0), 0);
      EXPECT_EQ(msgId, c.msgId);
      EXPECT_EQ(de.type, 'M');
      EXPECT_EQ(de.instance, 55);
      const std::string linea = "[.\\mvlipc] IPC.ReceiveQueueID: client " + Id(qid) + " received ON/OFF\n";
      // Only ON and OFF write the stderr line; KeepAlive writes none.
      EXPECT_EQ(err.Texto().find(linea) != std::string::npos, c.lineaOnOff) << err.Texto();
      // No answer and no registry change on this path.
      EXPECT_TRUE(par.NadaPendiente());
      EXPECT_EQ(QidDe({'M', 55}), qid);
    }
  });
}

TEST(MensaPayload, ZeroOneAndMaximumPayloadPassBothWays) {
  EnProcesoPropio([] {
    Dueno d;
    ASSERT_EQ(d.Crea(), 0);
    Par par;
    ASSERT_TRUE(d.Registra(par, {'O', 8}));
    // Sizes 0, 1 and 4096, the maximum payload, in both directions on one registered connection.
    for (size_t n : {size_t{0}, size_t{1}, size_t{4096}}) {
      SCOPED_TRACE(n);
      std::string datos(n, '\0');
      // A repeating alphabet, so a lost or shifted byte changes the comparison.
      for (size_t i = 0; i < n; ++i) datos[i] = static_cast<char>('a' + i % 26);
      ASSERT_TRUE(par.EnviaFrame(kLeerLog, 'O', 8, datos));
      Mensaje m = d.Poll(static_cast<int>(kPlazo.count()));
      EXPECT_EQ(m.rc, static_cast<int>(n));
      EXPECT_EQ(m.msgId, kLeerLog);
      EXPECT_EQ(m.payload, datos);

      EXPECT_EQ(SendMsgQueue(kLeerLog, datos.data(), static_cast<int>(n), {'O', 8}), 0);
      auto f = par.LeeFrame(kPlazo);
      ASSERT_TRUE(f.has_value());
      // The prefix counts the 16 header bytes plus the payload, e.g. 16 + 4096 = 4112 for the
      // largest.
      EXPECT_EQ(f->largo, 16u + n);
      EXPECT_EQ(f->msgId, static_cast<uint32_t>(kLeerLog));
      EXPECT_EQ(f->type, d.yo().type);
      EXPECT_EQ(f->instance, d.yo().instance);
      EXPECT_EQ(f->payload, datos);
    }
  });
}

TEST(MensaPayload, MoreThan4096IsRefusedBeforeAnythingIsWrittenOrRead) {
  EnProcesoPropio([] {
    Dueno d;
    ASSERT_EQ(d.Crea(), 0);
    Par par;
    ASSERT_TRUE(d.Registra(par, {'O', 8}));
    const int qid = QidDe({'O', 8});
    std::string grande(4097, 'x');
    CapturaStderr err;
    // Both send paths refuse 4097 bytes with -6 and write nothing on the connection.
    EXPECT_EQ(SendMsgQueue(kLeerLog, grande.data(), 4097, {'O', 8}), -6);
    IpcClientId yo = d.yo();
    EXPECT_EQ(SendMsgQueueID(qid, &yo, kLeerLog, grande.data(), 4097), -6);
    EXPECT_TRUE(par.NadaPendiente());

    ASSERT_TRUE(par.EnviaFrame(kLeerLog, 'O', 8, "queda"));
    uint16_t msgId;
    IpcClientId de = d.yo();
    // The receive paths check the size argument first, so the waiting "queda" frame is not read;
    // grande really holds 4097 bytes.
    EXPECT_EQ(PollMsgQueue(&msgId, grande.data(), 4097, &de, 0), -6);
    EXPECT_EQ(ReceiveMsgQueueID(qid, &msgId, grande.data(), 4097, &de, 1), -6);
    // Nothing was read: the frame is still there for the next call.
    Mensaje m = d.Poll(static_cast<int>(kPlazo.count()));
    EXPECT_EQ(m.payload, "queda");

    const std::string t = err.Texto();
    // Each of the four entry points writes its own line, with its own wording.
    EXPECT_NE(t.find("[.\\mvlipc] IPC.Send: longitud maxima invalida - 4097 bytes\n"), std::string::npos) << t;
    EXPECT_NE(t.find("[.\\mvlipc] IPC.SendQueueID: longitud excedida - 4097 bytes\n"), std::string::npos);
    EXPECT_NE(t.find("[.\\mvlipc] [IPC][PollMsgQueue]: longitud excedida - 4097 bytes\n"), std::string::npos);
    EXPECT_NE(t.find("[.\\mvlipc] IPC.ReceiveQueueID: longitud maxima invalida - 4097 bytes\n"), std::string::npos);
  });
}

TEST(MensaPayload, BufferSmallerThanThePayloadConsumesTheMessage) {
  EnProcesoPropio([] {
    Dueno d;
    ASSERT_EQ(d.Crea(), 0);
    Par par;
    ASSERT_TRUE(d.Registra(par, {'K', 2}));
    const int qid = QidDe({'K', 2});
    const std::string cien(100, 'c');

    ASSERT_TRUE(par.EnviaFrame(kLeerLog, 'K', 2, cien));
    ASSERT_TRUE(par.EnviaFrame(kLeerLog, 'K', 2, "despues"));
    // A 10-byte buffer for a 100-byte payload: Poll returns 0 with ID 0, the message is consumed,
    // and the log records MaxMsgLn=10 and Recv=100.
    Mensaje m = d.Poll(static_cast<int>(kPlazo.count()), 10);
    EXPECT_EQ(m.rc, 0);
    EXPECT_EQ(m.msgId, 0) << "the message is lost: it must not pass for an empty one";
    EXPECT_NE(d.Log().find("[IPC][PollMsgQueue " + Id(qid) + "][MaxMsgLn=10][Recv=100]\n"), std::string::npos);
    EXPECT_EQ(d.Poll(static_cast<int>(kPlazo.count())).payload, "despues");

    ASSERT_TRUE(par.EnviaFrame(kLeerLog, 'K', 2, cien));
    ASSERT_TRUE(par.EnviaFrame(kLeerLog, 'K', 2, "otra"));
    CapturaStderr err;
    char buf[10];
    uint16_t msgId = 0;
    IpcClientId de{0, 0};
    // ReceiveMsgQueueID reports the same case as -3, still fills in the sender, and also consumes
    // the message, since the next call gets "otra".
    EXPECT_EQ(ReceiveMsgQueueID(qid, &msgId, buf, sizeof buf, &de, 0), -3);
    EXPECT_EQ(de.type, 'K');
    EXPECT_NE(err.Texto().find("IPC.ReceiveQueueID: longitud maxima excedida (QID=" + Id(qid) + " ln=100 bytes)\n"),
              std::string::npos);
    char grande[16];
    EXPECT_EQ(ReceiveMsgQueueID(qid, &msgId, grande, sizeof grande, &de, 0), 4);
    EXPECT_EQ(std::string(grande, 4), "otra");
  });
}

TEST(MensaTransporte, InvalidLengthsCloseTheConnection) {
  struct Caso {
    uint32_t prefijo;
    const char* cuenta;  // the byte count the line shows: the length less 4
  };
  // The reader takes the prefix less 4 as the byte count, against a maximum of 4112 (16 header
  // bytes plus 4096): 4117 gives 4113, one over; 16 gives 12, too short for a header.
  const Caso casos[] = {
      {16, "12"},    // counted without the prefix: the writer's rule is not the reader's
      {4117, "4113"},  // one byte more than header and maximum payload
      {3, "-1"},     // below 4: wraps, refused like any other
      {0, "-4"},
  };
  EnProcesoPropio([&] {
    Dueno d;
    ASSERT_EQ(d.Crea(), 0);
    for (const Caso& c : casos) {
      SCOPED_TRACE(c.prefijo);
      CapturaStderr err;
      Par par(d.puerto());
      // The fifth argument of ArmaFrame replaces the true length in the prefix.
      ASSERT_TRUE(par.Envia(ArmaFrame(kLeerLog, 'M', 1, "", c.prefijo)));
      // The refused frame is no message: Poll returns 0 and the owner closes the connection.
      EXPECT_EQ(d.Poll(static_cast<int>(kPlazo.count())).rc, 0);
      EXPECT_TRUE(par.EsperaCierre(kPlazo));
      EXPECT_NE(err.Texto().find("[.\\sock_ipc] ReadSocket("), std::string::npos);
      // The error line ends with an empty line, hence the two newlines.
      EXPECT_NE(err.Texto().find(std::string("): longitud de mensaje invalida ") + c.cuenta + " (max=4112)\n\n"),
                std::string::npos)
          << err.Texto();
    }
  });
}

TEST(MensaTransporte, PeerClosingBetweenPrefixAndBodyLosesTheConnectionQuietly) {
  EnProcesoPropio([] {
    Dueno d;
    ASSERT_EQ(d.Crea(), 0);
    Par par;
    ASSERT_TRUE(d.Registra(par, {'Z', 3}));
    CapturaStderr err;
    std::string frame = ArmaFrame(kLeerLog, 'Z', 3, "cortado");
    // Only the 4-byte prefix goes out, then the write side is shut, so the owner sees end of
    // stream before the body.
    ASSERT_TRUE(par.Envia(frame.substr(0, 4)));
    shutdown(par.fd(), SHUT_WR);
    EXPECT_EQ(d.Poll(static_cast<int>(kPlazo.count())).rc, 0);
    EXPECT_EQ(QidDe({'Z', 3}), -1) << "a client that went away is unregistered";
    // An end of stream in mid-frame is treated as a close, with no ReadSocket error line.
    EXPECT_EQ(err.Texto().find("ReadSocket("), std::string::npos) << err.Texto();
  });
}

TEST(MensaTransporte, SenderTypeOutsideTheAcceptedLettersClosesTheConnection) {
  // Every type here is refused, while other tests register types such as 'M', 'N', 'y' and 'z'.
  const int32_t tipos[] = {0, 'A', 'n', 'a', 93};
  EnProcesoPropio([&] {
    Dueno d;
    ASSERT_EQ(d.Crea(), 0);
    for (int32_t tipo : tipos) {
      SCOPED_TRACE(tipo);
      Par par(d.puerto());
      // A STOP among them: a refused sender's message must pass for no message.
      ASSERT_TRUE(par.EnviaFrame(3, tipo, 7, "hola"));
      Mensaje m = d.Poll(static_cast<int>(kPlazo.count()));
      EXPECT_EQ(m.rc, 0);
      EXPECT_EQ(m.msgId, 0);
      EXPECT_EQ(m.de.type, d.yo().type) << "the identity argument is left as it was given";
      EXPECT_EQ(m.de.instance, d.yo().instance);
      EXPECT_TRUE(par.EsperaCierre(kPlazo));
      // Recv=20 is the 16-byte header plus the 4 bytes of "hola".
      EXPECT_NE(d.Log().find("[Sender " + std::to_string(tipo) + ":7][MsgId=3][Recv=20]: cliente invalido\n"),
                std::string::npos);
    }
    // A registered peer that turns up with a bad sender is closed and forgotten:
    // its entry must not point at a descriptor number the process hands out again.
    Par par;
    ASSERT_TRUE(d.Registra(par, {'F', 11}));
    // Type 0 from a peer that registered as 'F' 11: the connection is closed and its entry
    // removed.
    ASSERT_TRUE(par.EnviaFrame(kLeerLog, 0, 0, "x"));
    EXPECT_EQ(d.Poll(static_cast<int>(kPlazo.count())).rc, 0);
    EXPECT_TRUE(par.EsperaCierre(kPlazo));
    EXPECT_EQ(QidDe({'F', 11}), -1);
  });
}

TEST(MensaTransporte, UnknownMessageIdIsDroppedAndTheConnectionStays) {
  struct Caso {
    uint32_t msgId;
    bool entregado;
    uint16_t visto;
  };
  // Three IDs outside the table are dropped; 65536 + 130 keeps only its low 16 bits, 130, and is
  // delivered.
  const Caso casos[] = {
      {5, false, 5},
      {131, false, 131},
      {65535, false, 65535},
      {65536 + kLeerLog, true, kLeerLog},  // only the low 16 bits count
  };
  EnProcesoPropio([&] {
    Dueno d;
    ASSERT_EQ(d.Crea(), 0);
    Par par;
    ASSERT_TRUE(d.Registra(par, {'y', 4}));
    for (const Caso& c : casos) {
      SCOPED_TRACE(c.msgId);
      ASSERT_TRUE(par.EnviaFrame(c.msgId, 'y', 4, "abc"));
      Mensaje m = d.Poll(static_cast<int>(kPlazo.count()));
      EXPECT_EQ(m.rc, c.entregado ? 3 : 0);
      // A dropped message is no message: ID 0 and the own identity, as after a time-out.
      EXPECT_EQ(m.msgId, c.entregado ? c.visto : 0);
      EXPECT_EQ(m.de.type, c.entregado ? 'y' : d.yo().type);
      // Recv=19 is the 16-byte header plus the 3 bytes of "abc".
      const bool linea = d.Log().find("[MsgId=" + std::to_string(c.visto) + "][Recv=19]: MsgId invalido\n") !=
                         std::string::npos;
      EXPECT_EQ(linea, !c.entregado);
      // After each case the same connection still delivers, so a dropped ID never closes it.
      ASSERT_TRUE(par.EnviaFrame(kLeerLog, 'y', 4, "sigue"));
      EXPECT_EQ(d.Poll(static_cast<int>(kPlazo.count())).payload, "sigue");
    }
  });
}

TEST(MensaPares, ServerPeerGoingDownGivesMinusFiveOnce) {
  EnProcesoPropio([] {
    Dueno d;
    ASSERT_EQ(d.Crea(), 0);
    Par servidor, cliente;
    ASSERT_TRUE(d.Registra(servidor, {'N', 0}));
    ASSERT_TRUE(d.Registra(cliente, {'V', 99}));
    CapturaStderr err;
    // Closing the instance-0 server peer makes Poll return -5 with a "caido" line and removes its
    // entry.
    servidor.Cierra();
    EXPECT_EQ(d.Poll(static_cast<int>(kPlazo.count())).rc, -5);
    EXPECT_NE(err.Texto().find("[.\\mvlipc] [IPC][PollMsgQueue]: servidor MORVALE/P caido\n"), std::string::npos)
        << err.Texto();
    EXPECT_EQ(QidDe({'N', 0}), -1);
    // A later Poll gives 0, not a second -5.
    EXPECT_EQ(d.Poll(0).rc, 0) << "the -5 is given once";

    cliente.Cierra();
    EXPECT_EQ(d.Poll(static_cast<int>(kPlazo.count())).rc, 0);
    EXPECT_EQ(QidDe({'V', 99}), -1);
    // The client's close gives rc 0 and no second "caido" line.
    EXPECT_EQ(Cuenta(err.Texto(), "caido"), 1);
    EXPECT_NE(d.Log().find("IPC: received close/error["), std::string::npos);
  });
}

TEST(MensaPares, SendToAnInstanceZeroReachesEveryPeerOfTheType) {
  EnProcesoPropio([] {
    Dueno d;
    ASSERT_EQ(d.Crea(), 0);
    Par u1, u2, m3;
    ASSERT_TRUE(d.Registra(u1, {'U', 1}));
    ASSERT_TRUE(d.Registra(u2, {'U', 2}));
    ASSERT_TRUE(d.Registra(m3, {'M', 3}));

    // Instance 0 as destination sends to every registered peer of type 'U' (85), one log line
    // each, and to no peer of another type.
    EXPECT_EQ(SendMsgQueue(kLeerLog, "todos", 5, {'U', 0}), 0);
    for (Par* p : {&u1, &u2}) {
      auto f = p->LeeFrame(kPlazo);
      ASSERT_TRUE(f.has_value());
      EXPECT_EQ(f->payload, "todos");
      // The frames carry the owner's identity as sender.
      EXPECT_EQ(f->instance, d.yo().instance);
    }
    EXPECT_TRUE(m3.NadaPendiente());
    EXPECT_EQ(Cuenta(d.Log(), "]: m-send LeerLogPasarelas to 85:"), 2);

    EXPECT_EQ(SendMsgQueue(kLeerLog, "uno", 3, {'U', 2}), 0);
    EXPECT_EQ(u2.LeeFrame(kPlazo)->payload, "uno");
    EXPECT_TRUE(u1.NadaPendiente());

    CapturaStderr err;
    // A non-zero instance that is not registered gives -5; instance 0 of a type with no peers
    // gives 0 and sends nothing.
    EXPECT_EQ(SendMsgQueue(kLeerLog, "x", 1, {'U', 99}), -5);
    EXPECT_NE(err.Texto().find("[.\\mvlipc] IPC.Send: Destino 85:99 no encontrado\n"), std::string::npos);
    EXPECT_EQ(SendMsgQueue(kLeerLog, "x", 1, {'F', 0}), 0) << "no peer of the type: nothing to send";
    EXPECT_TRUE(u1.NadaPendiente());
    EXPECT_TRUE(u2.NadaPendiente());
    EXPECT_TRUE(m3.NadaPendiente());
  });
}

TEST(MensaPares, SendToADeadPeerFailsAndKeepsItsRegistration) {
  EnProcesoPropio([] {
    Dueno d;
    ASSERT_EQ(d.Crea(), 0);
    Par par;
    ASSERT_TRUE(d.Registra(par, {'M', 6}));
    const int qid = QidDe({'M', 6});
    par.Cierra();
    CapturaStderr err;
    // The first write may still be taken by the kernel; the reset makes a later one fail.
    int rc = 0;
    // Retried until a send returns -4, within kPlazo.
    EXPECT_TRUE(EsperaHasta([&] { return (rc = SendMsgQueue(kLeerLog, "x", 1, {'M', 6})) == -4; }, kPlazo));
    // A failed send leaves the peer registered on the same qid.
    EXPECT_EQ(QidDe({'M', 6}), qid);
    EXPECT_NE(err.Texto().find("[.\\sock_ipc] IPC.Send: send error (QId=" + Id(qid) + ").\n\terrno = "),
              std::string::npos)
        << err.Texto();
    EXPECT_NE(err.Texto().find("[.\\mvlipc] IPC.Send: Id[" + Id(qid) + "] 77:6 error\n"), std::string::npos);
  });
}

TEST(MensaCola, SecondQueueOfAnotherTypeFailsAndOfTheSameTypeIsAdded) {
  EnProcesoPropio([] {
    Dueno d({'N', 10});
    ASSERT_EQ(d.Crea(), 0);
    // The key base is set so that 'O' + 10 lands on the free port otro.
    const uint16_t otro = PuertoLibre(Alcance::kTodas);
    PonKeyBase(otro - 'O' - 10);
    CapturaStderr err;
    // -2 because an own queue of another type already exists; the refused queue is not registered.
    EXPECT_EQ(CreateMsgQueue({'O', 10}), -2);
    EXPECT_NE(err.Texto().find("[.\\listaipc] IPC.CreateQueue.InsertMyId: Ya hay otra QUEUE_OWN\n"), std::string::npos)
        << err.Texto();
    EXPECT_NE(d.Log().find("[IPC][CreateQueue]:InsertMyId error\n"), std::string::npos);
    Par nadie;
    EXPECT_FALSE(nadie.Conecta(otro)) << "the refused queue's socket is closed";
    EXPECT_EQ(QidDe({'O', 10}), -1);

    const uint16_t tercero = PuertoLibre(Alcance::kTodas);
    // The same type 'N' at instance 11 is accepted as a second own queue, listening on tercero,
    // with both identities registered.
    PonKeyBase(tercero - 'N' - 11);
    EXPECT_EQ(CreateMsgQueue({'N', 11}), 0);
    EXPECT_GE(QidDe({'N', 10}), 0);
    EXPECT_GE(QidDe({'N', 11}), 0);
    Par alli;
    EXPECT_TRUE(alli.Conecta(tercero));
  });
}

// The port is key base + type + instance: 8000 + 78 + 60000 = 68078, which wraps by 65536 to 2542;
// the log shows 8078 for base + type.
TEST(MensaCola, ThePortWrapsAt65536) {
  EnProcesoPropio([] {
    Dueno d({'N', 60000});
    // Skipped rather than failed when another program holds 2542.
    if (!PuertoLibreEs(2542, Alcance::kTodas)) GTEST_SKIP() << "port 2542 is taken on this machine";
    PonKeyBase(8000);
    ASSERT_EQ(CreateMsgQueue({'N', 60000}), 0);
    EXPECT_NE(d.Log().find("[IPC][CreateQueue][8078:60000]\n"), std::string::npos);
    EXPECT_NE(d.Log().find("IPC: listening port 2542 (s="), std::string::npos);
    Par par;
    EXPECT_TRUE(par.Conecta(2542));
  });
}

TEST(MensaColaDeathTest, ASocketLayerThatCannotStartEndsTheProcess) {
#ifdef _WIN32
  GTEST_SKIP() << "the socket layer is made unable to start by running out of descriptors, which Windows has no per-process limit of";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The body runs in a child; ending with code 255 is the expected outcome when the socket layer
  // cannot start.
  EXPECT_EXIT(
      {
        // With no descriptor left, not even the first socket can be made.
        rlimit lim{};
        getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = 64;
        setrlimit(RLIMIT_NOFILE, &lim);
        static std::vector<int> relleno;
        for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) relleno.push_back(fd);
        // Given back on the way out, before the runtime's own exit work needs some.
        atexit([] {
          // Closed at exit so the runtime's own exit work has descriptors to use.
          for (int fd : relleno) close(fd);
        });
        CreateMsgQueue({'N', 1});
      },
      ::testing::ExitedWithCode(255), "");
#endif
}

TEST(MensaCola, APortAlreadyBoundFailsWithTheBindLine) {
  EnProcesoPropio([] {
    Dueno d({'N', 1});
    const uint16_t p = PuertoLibre(Alcance::kTodas);
    // Another socket is already bound and listening on p on loopback before the queue is pointed
    // at p, so the queue's bind fails with -2 and errno kErrEnUso.
    int otro = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(p);
    ASSERT_EQ(bind(otro, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(otro, 1), 0);
    PonKeyBase(p - 'N' - 1);
    CapturaStderr err;
    EXPECT_EQ(CreateMsgQueue({'N', 1}), -2);
    EXPECT_NE(err.Texto().find("[.\\sock_ipc] IPC.CreateQueue: bind error.\n\terrno=" + std::to_string(sockets::kErrEnUso) + ". "),
              std::string::npos)
        << err.Texto();
    close(otro);
  });
}

// A queue whose owner dropped a peer's connection (the owner's side then lingers in
// TIME_WAIT) must come back on the same port at once, as a restarted owner does.
TEST(MensaCola, ARestartedQueueBindsWhileOldConnectionsLinger) {
  // The port is chosen outside both children so the second uses the same one as the first.
  const uint16_t p = PuertoLibre(Alcance::kTodas);
  EnProcesoPropio([p] {
    Dueno d({'N', 1});
    PonKeyBase(p - 'N' - 1);
    ASSERT_EQ(CreateMsgQueue({'N', 1}), 0);
    Par par;
    ASSERT_TRUE(par.Conecta(p));
    // A length below the header's closes the connection from the owner's side.
    ASSERT_TRUE(par.Envia(std::string("\0\0\0\x10", 4)));
    // This Poll reads the short prefix and the owner closes the connection, leaving the owner's
    // side of it lingering.
    d.Poll(200);
    ASSERT_TRUE(par.EsperaCierre(kPlazo));
  });
  EnProcesoPropio([p] {
    Dueno d({'N', 1});
    PonKeyBase(p - 'N' - 1);
    CapturaStderr err;
    // The second child rebinds the same port at once; any error text is shown on failure.
    EXPECT_EQ(CreateMsgQueue({'N', 1}), 0) << err.Texto();
  });
}

TEST(MensaEspera, ReadyConnectionsAreServedInTurn) {
  EnProcesoPropio([] {
    Dueno d;
    ASSERT_EQ(d.Crea(), 0);
    Par a, b, c;
    ASSERT_TRUE(d.Registra(a, {'M', 1}));
    ASSERT_TRUE(d.Registra(b, {'M', 2}));
    ASSERT_TRUE(d.Registra(c, {'M', 3}));
    // Every connection has two messages waiting before the first poll.
    for (int vuelta = 0; vuelta < 2; ++vuelta)
      for (auto [p, n] : {std::pair<Par*, int>{&a, 1}, {&b, 2}, {&c, 3}})
        ASSERT_TRUE(p->EnviaFrame(kLeerLog, 'M', n, std::to_string(n)));
    std::string orden;
    // Six polls of one message each, with two waiting on each of three connections.
    for (int i = 0; i < 6; ++i) orden += d.Poll(static_cast<int>(kPlazo.count())).payload;
    EXPECT_EQ(orden, "123123") << "each scan starts after the connection served last";
  });
}

TEST(MensaEspera, AnAcceptStartsTheFullWaitAgain) {
  EnProcesoPropio([] {
    Dueno d;
    ASSERT_EQ(d.Crea(), 0);
    // A frame that came with the new connection is read after the second wait of
    // the same call.
    {
      // The frame is sent right after connecting, so one Poll both accepts the connection and
      // reads the frame.
      Par par(d.puerto());
      ASSERT_TRUE(par.EnviaFrame(kLeerLog, 'M', 8, "ya"));
      EXPECT_EQ(d.Poll(static_cast<int>(kPlazo.count())).payload, "ya");
    }
    // Waits until that connection is closed and logged, so the timed wait below starts with
    // nothing pending.
    ASSERT_TRUE(d.PollHasta([&] { return d.Log().find("CloseSocket(") != std::string::npos; }));
    // A connection that comes in the middle of a wait restarts it in full.
    const auto espera = mvl::tiempos::Escalado(600ms);
    // Time from inicio to the return of Poll, written by the polling thread.
    std::atomic<long long> finNs{0};
    const auto inicio = Reloj::now();
    std::thread poll([&] {
      d.Poll(static_cast<int>(espera.count()));
      finNs = (Reloj::now() - inicio).count();
    });
    std::this_thread::sleep_for(espera / 2);
    const auto conexion = Reloj::now() - inicio;
    Par tarde(d.puerto());
    poll.join();
    const auto despues = std::chrono::nanoseconds(finNs.load()) - conexion;
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(despues).count(), espera.count() - 5)
        << "the wait after the accept ran the full time-out";
  });
}

TEST(MensaEspera, AConnectionAcceptedWhileTheReadSetIsFullIsClosedAtOnce) {
  EnProcesoPropio([] {
    Dueno d;
    ASSERT_EQ(d.Crea(), 0);
    // The own listening socket and 499 connections fill the 500 places.
    // They come in small batches, each accepted before the next, so that no
    // connect waits on a full accept queue.
    std::vector<Par> pares;
    // Reserved so the vector never relocates its connections while they are added.
    pares.reserve(499);
    for (int i = 0; i < 499; ++i) {
      pares.emplace_back(d.puerto());
      ASSERT_TRUE(pares.back().conectado());
      // Every 50 connections and at the last, the owner polls until the log shows that many
      // "connected con sock" lines.
      if (i % 50 == 49 || i == 498) {
        const int n = static_cast<int>(pares.size());
        ASSERT_TRUE(d.PollHasta([&] { return Cuenta(d.Log(), "connected con sock") == n; }));
      }
    }
    // The 500th connection finds the read set full: it is logged and closed.
    Par sobra(d.puerto());
    ASSERT_TRUE(d.PollHasta([&] { return d.Log().find("FdSetRead lleno") != std::string::npos; }));
    EXPECT_TRUE(sobra.EsperaCierre(kPlazo));
    // A connection already in the set is still served.
    ASSERT_TRUE(pares[250].EnviaFrame(kLeerLog, 'M', 250, "dentro"));
    EXPECT_EQ(d.Poll(static_cast<int>(kPlazo.count())).payload, "dentro");
  });
}

#ifndef _WIN32
// Fills every descriptor the process may open, leaving `libres` of them.
std::vector<int> LlenaDescriptores(size_t libres = 0) {
  std::vector<int> relleno;
  // Opens /dev/null until the process limit refuses, then gives back libres descriptors from the
  // end; close-on-exec keeps them out of any child program.
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) relleno.push_back(fd);
  for (; libres > 0 && !relleno.empty(); --libres) {
    close(relleno.back());
    relleno.pop_back();
  }
  return relleno;
}

void Suelta(std::vector<int>& fds) {
  for (int fd : fds) close(fd);
  fds.clear();
}

// Lowers only the soft limit; the ASSERT returns from this function alone, not from the test.
void LimitaDescriptores(rlim_t n) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = n;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
}

// User plus system CPU time of the calling thread, in seconds.
double SegundosCpuHilo() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
#endif

TEST(MensaEspera, OutOfDescriptorsCallersAreTurnedAwayWithTheSpare) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no per-process limit of descriptors to run a queue out of sockets with (the spare descriptor is Linux's own)";
#else
  EnProcesoPropio(
      [] {
        // A limit of 256 keeps the filling below short.
        LimitaDescriptores(256);
        Dueno d;
        ASSERT_EQ(d.Crea(), 0);
        CapturaStderr err;
        Par pares[3];
        for (Par& p : pares) ASSERT_TRUE(p.Conecta(d.puerto()));
        // The three callers are already connected and waiting; now no descriptor is left for
        // accepting them.
        std::vector<int> relleno = LlenaDescriptores();
        // Each waiting caller is accepted with the spare descriptor and closed; the
        // listener then stops being ready and the wait ends at its time-out.
        EXPECT_EQ(d.Poll(static_cast<int>(Breve().count())).rc, 0);
        Suelta(relleno);
        for (Par& p : pares) EXPECT_TRUE(p.EsperaCierre(kPlazo));
        EXPECT_NE(err.Texto().find("[.\\sock_ipc] : accept error.\n\terrno = " + std::to_string(EMFILE) + ". "),
                  std::string::npos)
            << err.Texto();
        // Three refused callers give one line.
        EXPECT_EQ(Cuenta(err.Texto(), "accept error"), 1) << "the line is rate-limited";
        // With descriptors back, the next caller is served.
        Par luego(d.puerto());
        ASSERT_TRUE(luego.EnviaFrame(kLeerLog, 'M', 1, "luego"));
        EXPECT_EQ(d.Poll(static_cast<int>(kPlazo.count())).payload, "luego");
      },
      std::chrono::seconds(60));
#endif
}

TEST(MensaEspera, WithoutASpareTheListenerRestsInsteadOfSpinning) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no per-process limit of descriptors to run a queue out of sockets with";
#else
  EnProcesoPropio(
      [] {
        LimitaDescriptores(256);
        Dueno d;
        CapturaStderr err;
        // One descriptor free: the listener takes it and no spare is left.
        std::vector<int> relleno = LlenaDescriptores(1);
        ASSERT_EQ(d.Crea(), 0);
        // One descriptor is given back for the test's own client socket; the queue still has no
        // spare.
        close(relleno.back());
        relleno.pop_back();
        Par par(d.puerto());
        ASSERT_TRUE(par.conectado());
        ASSERT_TRUE(par.EnviaFrame(kLeerLog, 'M', 1, "despues"));
        // A server's loop: it waits again whenever a wait comes back.
        const auto espera = Breve();
        const auto fin = Reloj::now() + espera;
        const double antes = SegundosCpuHilo();
        // Polls again with the time left, rounded up to whole milliseconds, until espera is over.
        for (auto ahora = Reloj::now(); ahora < fin; ahora = Reloj::now()) {
          const auto resta = std::chrono::ceil<std::chrono::milliseconds>(fin - ahora);
          EXPECT_EQ(d.Poll(static_cast<int>(resta.count())).rc, 0);
        }
        const double cpu = SegundosCpuHilo() - antes;
        // A listener found ready again at once would burn the whole time; resting, the
        // wait sleeps.
        EXPECT_LT(cpu, std::chrono::duration<double>(espera).count() / 2) << cpu;
        Suelta(relleno);  // reading the captured text takes a descriptor too
        // A single accept error line for the whole loop.
        EXPECT_EQ(Cuenta(err.Texto(), "accept error"), 1) << err.Texto();
        // Once the pause is over the caller is accepted and served.
        EXPECT_EQ(d.Poll(static_cast<int>(kPlazo.count())).payload, "despues");
      },
      std::chrono::seconds(60));
#endif
}

TEST(MensaCola, RemoveClosesTheListenerAndKeepsServingOpenConnections) {
  EnProcesoPropio([] {
    Dueno d;
    ASSERT_EQ(d.Crea(), 0);
    Par par;
    ASSERT_TRUE(d.Registra(par, {'M', 12}));
    const int l = QidDe(d.yo());
    // Removal closes the listener: new connections are refused, the registered one is still
    // served.
    EXPECT_EQ(RemoveMsgQueue(), 0);
    EXPECT_NE(d.Log().find("IPC: remove MyQueueId: " + Id(l) + "\n"), std::string::npos);
    Par nuevo;
    EXPECT_FALSE(nuevo.Conecta(d.puerto()));
    ASSERT_TRUE(par.EnviaFrame(kLeerLog, 'M', 12, "aun"));
    EXPECT_EQ(d.Poll(static_cast<int>(kPlazo.count())).payload, "aun");
#ifndef _WIN32
    // The registry still names the old number; another descriptor that takes it
    // is not closed by a second removal.  (Windows gives a file no socket's number.)
    std::vector<int> relleno;
    int fd = -1;
    // Opens descriptors until the lowest free number given out is the old listener's number l, at
    // most 1000 tries.
    while ((fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) != l && fd >= 0 && relleno.size() < 1000)
      relleno.push_back(fd);
    ASSERT_EQ(fd, l);
    EXPECT_EQ(RemoveMsgQueue(), 0);
    // F_GETFD still succeeds, so the second removal did not close the descriptor now holding l.
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    close(fd);
    for (int r : relleno) close(r);
#endif
  });
}

TEST(MensaCola, WithNothingLeftToWaitOnPollReturnsAtOnce) {
  EnProcesoPropio([] {
    Dueno d;
    ASSERT_EQ(d.Crea(), 0);
    ASSERT_EQ(RemoveMsgQueue(), 0);
    // The own queue is still registered, but no socket is left to wait on: even
    // without a time-out the call must come back.
    CapturaStderr err;
    // A wait of -1 still returns 0, reporting the failed wait with kErrInvalido.
    EXPECT_EQ(d.Poll(-1).rc, 0);
    EXPECT_NE(err.Texto().find("[.\\sock_ipc] : poll error.\n\terrno = " + std::to_string(sockets::kErrInvalido) + ". "),
              std::string::npos)
        << err.Texto();
  });
}

TEST(MensaPares, CloseSendsOffAndCloses) {
  EnProcesoPropio([] {
    Dueno d({'N', 77});
    ASSERT_EQ(d.Crea(), 0);
    Par a, b;
    ASSERT_TRUE(d.Registra(a, {'M', 1}));
    ASSERT_TRUE(d.Registra(b, {'M', 2}));
    // Closing by identity sends OFF with the owner's identity; closing by qid below sends OFF with
    // the type and instance passed, 'K' 5.
    EXPECT_EQ(CloseMsgQueue({'M', 1}), 0);
    auto f = a.LeeFrame(kPlazo);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->msgId, static_cast<uint32_t>(IPC_MSG_OFF));
    EXPECT_EQ(f->type, 'N');
    EXPECT_EQ(f->instance, 77);
    EXPECT_TRUE(a.EsperaCierre(kPlazo));
    EXPECT_EQ(QidDe({'M', 1}), -1);

    const int qid = QidDe({'M', 2});
    EXPECT_EQ(CloseMsgQueueID(qid, 'K', 5), 0);
    f = b.LeeFrame(kPlazo);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->msgId, static_cast<uint32_t>(IPC_MSG_OFF));
    EXPECT_EQ(f->type, 'K');
    EXPECT_EQ(f->instance, 5);
    EXPECT_TRUE(b.EsperaCierre(kPlazo));
    EXPECT_EQ(QidDe({'M', 2}), -1) << "a closed connection is never left in the registry";
  });
}

TEST(MensaPares, LookupsAndDirectConnectionCalls) {
  EnProcesoPropio([] {
    Dueno d;
    ASSERT_EQ(d.Crea(), 0);
    Par par;
    ASSERT_TRUE(d.Registra(par, {'M', 21}));
    IpcClientId peer{'M', 21};
    const int qid = GetQueueIDFromClient(&peer);
    ASSERT_GE(qid, 0);
    EXPECT_NE(d.Log().find("IPC: GetQueueIDFromClient(77:21)=" + Id(qid) + "\n"), std::string::npos);
    EXPECT_EQ(GetQueueIDFromClient(&d.yo()) >= 0, true) << "the own queue counts";

    {
      CapturaStderr err;
      // Instance -1 shows as 4294967295 in the not-found line.
      IpcClientId nadie{77, -1};
      EXPECT_EQ(GetQueueIDFromClient(&nadie), -1);
      EXPECT_NE(err.Texto().find("[.\\mvlipc] IPC.FoundQId: [77-4294967295] no encontrado\n"), std::string::npos)
          << err.Texto();
    }

    // 1 for the registered connection, 0 for -1.
    EXPECT_EQ(MsgQueueIDReady(qid, 1000), 1);
    EXPECT_EQ(MsgQueueIDReady(-1, 1000), 0);

    IpcClientId otro{'F', 3};
    EXPECT_EQ(SendMsgQueueID(qid, &otro, 42, "directo", 7), 0);
    auto f = par.LeeFrame(kPlazo);
    ASSERT_TRUE(f.has_value());
    // 23 is the 16-byte header plus the 7 bytes of "directo"; the frame carries the sender
    // identity passed, 'F' 3.
    EXPECT_EQ(f->largo, 23u);
    EXPECT_EQ(f->type, 'F');
    EXPECT_EQ(f->payload, "directo");
    EXPECT_NE(d.Log().find("IPC To ID=" + Id(qid) + ": send 23 bytes\n"), std::string::npos);

    CapturaStderr err;
    // An invalid qid gives -5 on both direct calls, each with its own "Invalid queue" line.
    EXPECT_EQ(SendMsgQueueID(-1, &otro, 42, "x", 1), -5);
    uint16_t msgId;
    char buf[8];
    EXPECT_EQ(ReceiveMsgQueueID(-1, &msgId, buf, sizeof buf, &otro, 1), -5);
    EXPECT_NE(err.Texto().find("[.\\mvlipc] IPC.SendQueueID: Invalid queue\n"), std::string::npos);
    EXPECT_NE(err.Texto().find("[.\\mvlipc] IPC.ReceiveQueueID: Invalid queue\n"), std::string::npos);
  });
}

TEST(MensaPares, ReceiveMsgQueueIDResultsWithoutAMessage) {
  EnProcesoPropio([] {
    Dueno d;
    ASSERT_EQ(d.Crea(), 0);
    Par par;
    ASSERT_TRUE(d.Registra(par, {'M', 30}));
    const int qid = QidDe({'M', 30});
    uint16_t msgId = 9;
    char buf[8];
    IpcClientId de{1, 1};
    // With last argument 1 there is no wait: rc 0, msgId reset to 0, and the sender left as given,
    // 1:1 in the log.
    EXPECT_EQ(ReceiveMsgQueueID(qid, &msgId, buf, sizeof buf, &de, 1), 0) << "no wait, nothing there";
    EXPECT_EQ(msgId, 0);
    EXPECT_NE(d.Log().find("IPC From ID=" + Id(qid) + ": VOID received nowait 0 bytes from 1:1\n"), std::string::npos);
    par.Cierra();
    // After the peer closes, the read finds end of stream and closes the descriptor, logged as
    // CloseSocket of that qid.
    EXPECT_EQ(ReceiveMsgQueueID(qid, &msgId, buf, sizeof buf, &de, 0), 0) << "closed by the read";
    EXPECT_NE(d.Log().find("CloseSocket(" + Id(qid) + ")\n"), std::string::npos);
    // A number that is no descriptor at all: the wait fails, without a line.
    const int nada = 9999;
    ASSERT_FALSE(SocketAbierto(nada));
    CapturaStderr err;
    // A number that is no descriptor gives -1 and no poll error line.
    EXPECT_EQ(ReceiveMsgQueueID(nada, &msgId, buf, sizeof buf, &de, 1), -1);
    EXPECT_EQ(err.Texto().find("poll error"), std::string::npos) << err.Texto();
  });
}

TEST(MensaModulo, BannerInfoInstanceAndUnimplementedCalls) {
  EnProcesoPropio([] {
    Dueno d;
    {
      CapturaStderr err;
      // The banner goes to stderr and the return value is the number of characters written.
      const int n = IPC_Init();
      EXPECT_EQ(err.Texto(), "IPC version: 52.1-F0618\n");
      EXPECT_EQ(n, static_cast<int>(err.Texto().size()));
    }
    // 41 bytes: the 40 characters of the info text plus its terminator.
    char info[41];
    GetLibMensaInfo(info);
    EXPECT_STREQ(info, "Librera de IPCs (WinSock 2) Build:F0618.");
    // A null buffer is accepted without a crash.
    GetLibMensaInfo(nullptr);
    EXPECT_EQ(GetInstance(), static_cast<int>(getpid()));

    // Both unimplemented lookups return -2 and log "no implementado" with the identity asked for.
    EXPECT_EQ(GetMsgQueue(78, 3), -2);
    IpcClientId id{79, 4};
    EXPECT_EQ(GetMsgQueueID(&id), -2);
    EXPECT_NE(d.Log().find("[LOGPX IPC][GetMsgQueue][78:3]: no implementado\n"), std::string::npos);
    EXPECT_NE(d.Log().find("[LOGPX IPC][GetMsgQueueID][79:4]: no implementado\n"), std::string::npos);
  });
}

TEST(MensaModulo, SetLogRefusesALevelWithoutAStream) {
  EnProcesoPropio([] {
    Dueno d;
    IpcLogCfg malo{1, nullptr};
    // A level without a stream and a null setting are both refused with 0, and logging still goes
    // to the owner's file; level 0 without a stream is accepted with 1 and turns it off.
    EXPECT_EQ(IPC_SetLog(&malo), 0);
    EXPECT_EQ(IPC_SetLog(nullptr), 0);
    GetMsgQueue(1, 1);
    EXPECT_NE(d.Log().find("[GetMsgQueue][1:1]"), std::string::npos) << "the setting did not change";
    IpcLogCfg apagado{0, nullptr};
    EXPECT_EQ(IPC_SetLog(&apagado), 1);
    GetMsgQueue(2, 2);
    EXPECT_EQ(d.Log().find("[GetMsgQueue][2:2]"), std::string::npos);
  });
}

TEST(MensaModulo, BeforeAnyQueueNothingIsSentOrDumped) {
  EnProcesoPropio([] {
    Dueno d;
    CapturaStderr err;
    // Before any queue exists, dump and send write nothing to stderr, send, remove and close
    // return 0, and only Poll reports -5.
    IPC_Dump();
    EXPECT_EQ(err.Texto(), "");
    EXPECT_EQ(SendMsgQueue(kLeerLog, "x", 1, {'U', 0}), 0);
    EXPECT_EQ(err.Texto(), "");
    EXPECT_EQ(RemoveMsgQueue(), 0);
    EXPECT_EQ(CloseMsgQueue({'U', 1}), 0);
    IpcClientId yo = d.yo();
    uint16_t msgId;
    char buf[4];
    EXPECT_EQ(PollMsgQueue(&msgId, buf, sizeof buf, &yo, 0), -5);
    EXPECT_NE(err.Texto().find("[.\\mvlipc] [IPC][PollMsgQueue]: Invalid queue\n"), std::string::npos);
  });
}

TEST(MensaModulo, DumpListsTheRegistryInOrder) {
  EnProcesoPropio([] {
    Dueno d({'N', 5});
    ASSERT_EQ(d.Crea(), 0);
    Par a, b;
    ASSERT_TRUE(d.Registra(a, {'M', 1}));
    ASSERT_TRUE(d.Registra(b, {'z', 0}));
    // One "[QId:n] type:instance " group per entry in registry order, the own queue first.
    const std::string esperado = "[QId:" + Id(QidDe({'N', 5})) + "] 78:5 [QId:" + Id(QidDe({'M', 1})) +
                                 "] 77:1 [QId:" + Id(QidDe({'z', 0})) + "] 122:0 ";
    CapturaStderr err;
    IPC_Dump();
    EXPECT_EQ(err.Texto(), esperado);
  });
}

TEST(MensaModulo, ClosingAFileServerPeerNeverReleasesALockTheThreadDoesNotHold) {
  EnProcesoPropio([] {
    Dueno d;
    ASSERT_EQ(d.Crea(), 0);
    // Locking is switched on before closing a server peer at instance 0 and an unregistered 'V' 1;
    // both closes return 0.
    UsarSeccionCritica();
    Par v;
    ASSERT_TRUE(d.Registra(v, {'V', 0}));
    // A release of a lock not held would be undefined (and reported under TSan).
    EXPECT_EQ(CloseMsgQueue({'V', 0}), 0);
    EXPECT_EQ(CloseMsgQueue({'V', 1}), 0);
    EliminarSeccionCritica();
    EXPECT_TRUE(v.EsperaCierre(kPlazo));
  });
}

TEST(MensaHilos, OneThreadPollsWhileOthersSend) {
  EnProcesoPropio([] {
    Dueno d;
    // Multithreaded mode is set up before the queue is created.
    IPC_MT_Init();
    ASSERT_EQ(d.Crea(), 0);
    constexpr int kPares = 3;
    constexpr int kMensajes = 100;
    Par pares[kPares];
    for (int i = 0; i < kPares; ++i) ASSERT_TRUE(d.Registra(pares[i], {'M', i + 1}));

    std::atomic<bool> fin{false};
    std::atomic<int> recibidos{0};
    // One thread polls in 20 ms waits while three threads send 100 messages each.
    std::thread sondeo([&] {
      while (!fin.load()) {
        Mensaje m = d.Poll(20);
        if (m.rc > 0) recibidos.fetch_add(1);
      }
    });
    std::vector<std::thread> emisores;
    for (int i = 0; i < kPares; ++i)
      emisores.emplace_back([&, i] {
        for (int k = 0; k < kMensajes; ++k) {
          std::string p = std::to_string(i) + ":" + std::to_string(k);
          EXPECT_EQ(SendMsgQueue(kLeerLog, p.data(), static_cast<int>(p.size()), {'M', i + 1}), 0);
        }
      });
    // Meanwhile each peer asks for KeepAlives and sends data: the answers and the
    // sends share the connection and must never interleave.
    for (int i = 0; i < kPares; ++i) {
      ASSERT_TRUE(pares[i].EnviaFrame(IPC_MSG_KEEPALIVE, 'M', i + 1));
      ASSERT_TRUE(pares[i].EnviaFrame(kLeerLog, 'M', i + 1, "dato"));
    }
    for (auto& t : emisores) t.join();
    for (int i = 0; i < kPares; ++i) {
      int datos = 0, vivos = 0;
      // Each peer reads 101 frames: its 100 data messages, in sending order as "i:k", and the one
      // KeepAlive answer.
      for (int k = 0; k < kMensajes + 1; ++k) {
        auto f = pares[i].LeeFrame(kPlazo);
        ASSERT_TRUE(f.has_value()) << "peer " << i << " frame " << k;
        if (f->msgId == static_cast<uint32_t>(IPC_MSG_KEEPALIVE)) {
          ++vivos;
        } else {
          EXPECT_EQ(f->payload, std::to_string(i) + ":" + std::to_string(datos));
          ++datos;
        }
      }
      EXPECT_EQ(datos, kMensajes);
      EXPECT_EQ(vivos, 1);
    }
    // The polling thread received exactly the three "dato" messages.
    EXPECT_TRUE(EsperaHasta([&] { return recibidos.load() == kPares; }, kPlazo));
    fin = true;
    sondeo.join();
    IPC_MT_End();
  });
}

// --- peers that would hold the queue, or get what is not theirs ----------------------

TEST(MensaHostil, HalfAFrameHoldsOnlyItsOwnConnectionUntilItIsDropped) {
  EnProcesoPropio([] {
    plataforma::PonVariable("MVL_TIMESCALE", "20");  // the rest of a frame is waited for half a second
    Dueno d;
    ASSERT_EQ(d.Crea(), 0);
    Par medio, otro;
    ASSERT_TRUE(d.Registra(medio, {'M', 1}));
    ASSERT_TRUE(d.Registra(otro, {'M', 2}));
    // The first 9 bytes of a 25-byte frame (4 prefix, 16 header, 5 of "mitad"); its prefix is 21,
    // so 9 - 4 = 5 of 21 bytes arrived, as the later line says.
    ASSERT_TRUE(medio.Envia(ArmaFrame(kLeerLog, 'M', 1, "mitad").substr(0, 9)));
    ASSERT_TRUE(d.PollHasta([&] { return d.Log().find("]: msg length 25.\n") != std::string::npos; }));
    // The owner is not kept waiting for the rest: the other peer's message comes.
    ASSERT_TRUE(otro.EnviaFrame(kLeerLog, 'M', 2, "entero"));
    CapturaStderr err;
    Mensaje m = d.Poll(static_cast<int>(kPlazo.count()));
    EXPECT_EQ(m.payload, "entero");
    EXPECT_EQ(m.de.instance, 2);
    // Once its time is up the half-sent frame ends its connection, and its peer is
    // forgotten.
    EXPECT_TRUE(d.PollHasta([&] { return QidDe({'M', 1}) == -1; }));
    EXPECT_TRUE(medio.EsperaCierre(kPlazo));
    EXPECT_NE(err.Texto().find("[.\\sock_ipc] ReadSocket("), std::string::npos) << err.Texto();
    EXPECT_NE(err.Texto().find("): trama incompleta 5 de 21 bytes\n"), std::string::npos) << err.Texto();
    EXPECT_GE(QidDe({'M', 2}), 0);
  });
}

TEST(MensaHostil, APeerThatNeverReadsIsDroppedAndTheSenderToldSo) {
  struct Caso {
    const char* nombre;
    bool porId;  // SendMsgQueueID on its connection, else SendMsgQueue by identity
  };
  for (const Caso& c : {Caso{"SendMsgQueue", false}, Caso{"SendMsgQueueID", true}}) {
    SCOPED_TRACE(c.nombre);
    EnProcesoPropio([&c] {
      plataforma::PonVariable("MVL_TIMESCALE", "20");  // a frame must be taken within a quarter of a second
      Dueno d;
      ASSERT_EQ(d.Crea(), 0);
      // A receive buffer of 4096 bytes fills the kernel's buffers sooner.
      Par sordo(d.puerto(), {.bufRecepcion = 4096});
      Par otro;
      ASSERT_TRUE(d.Registra(sordo, {'M', 1}));
      ASSERT_TRUE(d.Registra(otro, {'M', 2}));
      const int qid = QidDe({'M', 1});
      const std::string bloque(IPC_MAX_PAYLOAD, 'b');
      IpcClientId yo = d.yo();
      auto envia = [&] {
        return c.porId ? SendMsgQueueID(qid, &yo, kLeerLog, bloque.data(), IPC_MAX_PAYLOAD)
                       : SendMsgQueue(kLeerLog, bloque.data(), IPC_MAX_PAYLOAD, {'M', 1});
      };
      CapturaStderr err;
      int rc = 0;
      // The kernel's buffers take a few megabytes; then a send runs out of time.
      for (int i = 0; i < 100000 && rc == 0; ++i) rc = envia();
      EXPECT_EQ(rc, -4);
      // The failing peer is closed and removed; the error line names its qid.
      EXPECT_EQ(QidDe({'M', 1}), -1) << "dropped and forgotten";
      EXPECT_TRUE(sordo.EsperaCierre(kPlazo));
      EXPECT_NE(err.Texto().find("(QId=" + Id(qid) + ")"), std::string::npos) << err.Texto();
      // The others are served as before.
      EXPECT_EQ(SendMsgQueue(kLeerLog, "sigue", 5, {'M', 2}), 0);
      auto f = otro.LeeFrame(kPlazo);
      ASSERT_TRUE(f.has_value());
      EXPECT_EQ(f->payload, "sigue");
    });
  }
}

// A connection closed by the library leaves no entry behind, whatever closed it: the
// descriptor number goes to the next peer, which must never get what was meant for
// an identity of the closed one.
TEST(MensaCierre, AClosedIdentitysMessageNeverReachesTheNewcomerOnItsNumber) {
  enum class Via { kCloseMsgQueue, kCloseMsgQueueID, kReceiveMsgQueueID };
  const std::pair<Via, const char*> vias[] = {{Via::kCloseMsgQueue, "CloseMsgQueue"},
                                              {Via::kCloseMsgQueueID, "CloseMsgQueueID"},
                                              {Via::kReceiveMsgQueueID, "ReceiveMsgQueueID finds it closed"}};
  for (const auto& [via, nombre] : vias) {
    SCOPED_TRACE(nombre);
    EnProcesoPropio([via = via] {
      Dueno d;
      ASSERT_EQ(d.Crea(), 0);
      // The peers' own descriptors stay out of the way of the numbers the owner hands out.
      const ComoConectar alto{.fdMinimo = 200};
      Par viejo(d.puerto(), alto);
      ASSERT_TRUE(d.Registra(viejo, {'M', 1}));
      // A second ON on the same connection: both identities share one qid.
      ASSERT_TRUE(d.Registra(viejo, {'M', 2}));  // a second identity on the same connection
      const int qid = QidDe({'M', 1});
      ASSERT_EQ(QidDe({'M', 2}), qid);
      switch (via) {
        case Via::kCloseMsgQueue:
          EXPECT_EQ(CloseMsgQueue({'M', 1}), 0);
          break;
        case Via::kCloseMsgQueueID:
          // CloseMsgQueueID is given the owner's own identity here.
          EXPECT_EQ(CloseMsgQueueID(qid, d.yo().type, d.yo().instance), 0);
          break;
        case Via::kReceiveMsgQueueID: {
          // The peer closes first; the read below finds end of stream and closes the connection.
          viejo.Cierra();
          uint16_t msgId;
          char buf[8];
          IpcClientId de{};
          EXPECT_EQ(ReceiveMsgQueueID(qid, &msgId, buf, sizeof buf, &de, 0), 0);
          break;
        }
      }
      // Both identities of the closed connection are gone, whichever way it was closed.
      EXPECT_EQ(QidDe({'M', 1}), -1);
      EXPECT_EQ(QidDe({'M', 2}), -1);
      Par nuevo(d.puerto(), alto);
      ASSERT_TRUE(d.Registra(nuevo, {'U', 9}));
#ifdef _WIN32
      // Windows hands a new socket out the lowest free handle only now and then.
      if (QidDe({'U', 9}) != qid) GTEST_SKIP() << "Windows gave the newcomer another handle: no number to mistake";
#endif
      // The newcomer got the old qid, so a stale entry would now point at it.
      ASSERT_EQ(QidDe({'U', 9}), qid) << "the number was handed out again";
      CapturaStderr err;
      // Both closed identities give -5, and the newcomer receives nothing within Breve.
      EXPECT_EQ(SendMsgQueue(kLeerLog, "ajeno", 5, {'M', 1}), -5);
      EXPECT_EQ(SendMsgQueue(kLeerLog, "ajeno", 5, {'M', 2}), -5);
      EXPECT_FALSE(nuevo.LeeFrame(Breve()).has_value()) << "the newcomer got a message that was not its own";
    });
  }
}

TEST(MensaArgumentos, NullPointersAreRefusedWithTheArgumentCodes) {
  EnProcesoPropio([] {
    Dueno d;
    ASSERT_EQ(d.Crea(), 0);
    Par par;
    ASSERT_TRUE(d.Registra(par, {'M', 1}));
    const int qid = QidDe({'M', 1});
    // A message waits, so that a call that went on past its check would take it.
    ASSERT_TRUE(par.EnviaFrame(kLeerLog, 'M', 1, "queda"));
    uint16_t msgId = 0;
    char buf[16];
    IpcClientId yo = d.yo(), de{};
    struct Caso {
      const char* llamada;
      std::function<int()> f;
      int rc;
      const char* linea;
    };
    // A null identity gives -5 with "Invalid queue" rather than the -6 of the other null
    // arguments.
    const Caso casos[] = {
        {"PollMsgQueue msgId", [&] { return PollMsgQueue(nullptr, buf, sizeof buf, &yo, 0); }, -6,
         "[IPC][PollMsgQueue]: argumento nulo\n"},
        {"PollMsgQueue buf", [&] { return PollMsgQueue(&msgId, nullptr, sizeof buf, &yo, 0); }, -6,
         "[IPC][PollMsgQueue]: argumento nulo\n"},
        {"PollMsgQueue id", [&] { return PollMsgQueue(&msgId, buf, sizeof buf, nullptr, 0); }, -5,
         "[IPC][PollMsgQueue]: Invalid queue\n"},
        {"ReceiveMsgQueue msgId", [&] { return ReceiveMsgQueue(nullptr, buf, sizeof buf, &yo, 1); }, -6,
         "[IPC][PollMsgQueue]: argumento nulo\n"},
        {"ReceiveMsgQueue id", [&] { return ReceiveMsgQueue(&msgId, buf, sizeof buf, nullptr, 1); }, -5,
         "[IPC][PollMsgQueue]: Invalid queue\n"},
        {"ReceiveMsgQueueID msgId", [&] { return ReceiveMsgQueueID(qid, nullptr, buf, sizeof buf, &de, 1); }, -6,
         "IPC.ReceiveQueueID: argumento nulo\n"},
        {"ReceiveMsgQueueID buf", [&] { return ReceiveMsgQueueID(qid, &msgId, nullptr, sizeof buf, &de, 1); }, -6,
         "IPC.ReceiveQueueID: argumento nulo\n"},
        {"ReceiveMsgQueueID sender", [&] { return ReceiveMsgQueueID(qid, &msgId, buf, sizeof buf, nullptr, 1); }, -6,
         "IPC.ReceiveQueueID: argumento nulo\n"},
        {"SendMsgQueue data", [&] { return SendMsgQueue(kLeerLog, nullptr, 5, {'M', 1}); }, -6,
         "IPC.Send: argumento nulo\n"},
        {"SendMsgQueueID data", [&] { return SendMsgQueueID(qid, &yo, kLeerLog, nullptr, 5); }, -6,
         "IPC.SendQueueID: argumento nulo\n"},
    };
    for (const Caso& c : casos) {
      SCOPED_TRACE(c.llamada);
      CapturaStderr err;
      EXPECT_EQ(c.f(), c.rc);
      // Each refusal writes its line before anything is read or sent.
      EXPECT_NE(err.Texto().find(std::string("[.\\mvlipc] ") + c.linea), std::string::npos) << err.Texto();
    }
    // Nothing was written, and the waiting message is still there.
    EXPECT_TRUE(par.NadaPendiente());
    EXPECT_EQ(d.Poll(static_cast<int>(kPlazo.count())).payload, "queda");
    // No data with no length is an empty message, as ever.
    EXPECT_EQ(SendMsgQueue(kLeerLog, nullptr, 0, {'M', 1}), 0);
    auto f = par.LeeFrame(kPlazo);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->largo, 16u);
  });
}

}  // namespace
