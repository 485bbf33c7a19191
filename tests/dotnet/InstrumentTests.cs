// Qvconnector.Net under Mono, against the real libqvconnector.so and qvsim on loopback
// ("real QVSIM"), or against the stand-in library of fake_library.c ("fake"), which answers
// with nonzero upper bytes and counts how often each instance is destroyed.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Linq;
using System.Reflection;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;
using System.Threading;
using Qvconnector;

static class InstrumentTests
{
    static int passed, failed;

    static void Check(bool condition, string what)
    {
        if (!condition) throw new Exception(what);
    }

    static void Equal<T>(T actual, T expected, string what)
    {
        if (!EqualityComparer<T>.Default.Equals(actual, expected))
            throw new Exception(what + ": " + actual + ", expected " + expected);
    }

    // The exception the call throws, or null.
    static Exception Thrown(Action call)
    {
        try { call(); } catch (Exception e) { return e; }
        return null;
    }

    // The call throws InstrumentException for this operation, whose message is "OPERATION
    // failed on INSTRUMENT" followed by ": REASON".
    static InstrumentException Throws(Action call, string operation, string failedOn, string what)
    {
        var e = Thrown(call) as InstrumentException;
        Check(e != null, what + ": no InstrumentException");
        Equal(e.Operation, operation, what + ": the operation");
        if (failedOn != null) Equal(e.Message, failedOn + ": " + e.Reason, what + ": the message");
        Check(!string.IsNullOrEmpty(e.Reason) && !string.IsNullOrEmpty(e.Kind), what + ": no reason or kind");
        return e;
    }

    // The library's own lines so far, from the assembly's private trace file.
    static string TraceText()
    {
        var tap = typeof(Instrument).Assembly.GetType("Qvconnector.TraceTap", true);
        var read = tap.GetMethod("ReadFrom", BindingFlags.Static | BindingFlags.NonPublic);
        return (string)read.Invoke(null, new object[] { 0L });
    }

    // The reason and kind of the last fail line of this call in the trace text after start.
    static string[] LastFailLine(string text, int start, string call)
    {
        string[] found = null;
        foreach (var line in text.Substring(start).Split('\n'))
        {
            var words = line.Split(' ');
            if (words.Length < 4 || words[0] != "qvconnector" || words[3] != "fail") continue;
            string reason = null, kind = null, named = null;
            foreach (var word in words)
            {
                if (word.StartsWith("reason=")) reason = word.Substring(7).Replace('_', ' ');
                if (word.StartsWith("kind=")) kind = word.Substring(5);
                if (word.StartsWith("call=")) named = word.Substring(5);
            }
            if (named == call) found = new[] { reason, kind };
        }
        return found;
    }

    [DllImport("libc", EntryPoint = "getenv")] static extern IntPtr NativeGetEnv(string name);

    static void Run(string name, Action test)
    {
        try
        {
            test();
            passed++;
            Console.WriteLine("ok " + name);
        }
        catch (Exception e)
        {
            failed++;
            Console.WriteLine("FAIL " + name + ": " + e.Message + "\n" + e.StackTrace);
        }
    }

    // Every operation of an open instrument, with the name its failure carries.
    static readonly KeyValuePair<string, Action<Instrument>>[] Operations =
    {
        Op("reading the IP address", i => { var v = i.Ip; }),
        Op("reading the netmask", i => { var v = i.Netmask; }),
        Op("reading the gateway", i => { var v = i.Gateway; }),
        Op("reading the MAC address", i => { var v = i.Mac; }),
        Op("reading the board id", i => { var v = i.BoardId; }),
        Op("reading the firmware revision", i => { var v = i.FirmwareRevision; }),
        Op("reading the compatible-mode address", i => { var v = i.CompatibleIp; }),
        Op("setting the IP address", i => i.Ip = 0x0A000001),
        Op("setting the netmask", i => i.Netmask = 0xFFFFFF00),
        Op("setting the gateway", i => i.Gateway = 0x0A0000FE),
        Op("setting the compatible-mode address", i => i.CompatibleIp = 0x0A000002),
        Op("reading register 20 of page 0", i => i.ReadRegister(20)),
        Op("writing register 40 of page 3", i => i.WriteRegister(40, 7, 3)),
        Op("passing a value to the boot loader", i => i.BootLoader(1, 0, 40, 7)),
    };

    static KeyValuePair<string, Action<Instrument>> Op(string operation, Action<Instrument> call)
    {
        return new KeyValuePair<string, Action<Instrument>>(operation, call);
    }

    // ---- Against qvsim -------------------------------------------------------------------------

    sealed class Sim : IDisposable
    {
        static int count;
        readonly Process process;
        readonly List<string> lines = new List<string>();
        public readonly string Address;

        public Sim(string qvsim, string arguments, string address = null)
        {
            Address = address ?? "127.93." + Interlocked.Increment(ref count) + "." + (Process.GetCurrentProcess().Id % 250 + 1);
            var start = new ProcessStartInfo(qvsim, "--address " + Address + " --no-command " + arguments)
            {
                UseShellExecute = false, RedirectStandardOutput = true, RedirectStandardError = true
            };
            process = Process.Start(start);
            process.OutputDataReceived += (s, e) => { if (e.Data != null) lock (lines) lines.Add(e.Data); };
            process.ErrorDataReceived += (s, e) => { if (e.Data != null) lock (lines) lines.Add(e.Data); };
            process.BeginOutputReadLine();
            process.BeginErrorReadLine();
            for (int i = 0; i < 100 && !Logged("listening"); i++) Thread.Sleep(50);
            Check(Logged("listening"), "qvsim did not start on " + Address + ": " + string.Join("\n", lines));
        }

        public bool Logged(string text)
        {
            lock (lines) return lines.Exists(line => line.Contains(text));
        }

        public void Dispose()
        {
            if (!process.HasExited) process.Kill();
            process.WaitForExit(2000);
        }
    }

    static void RealTests(string qvsim)
    {
        const string instrument = "--ip 192.168.7.9 --mask 255.255.0.0 --gateway 192.168.7.1 " +
                                  "--mac 02:51:56:0a:0b:0c --board-id 0x2711 --fw-rev 0x0105";

        Run("reads the instrument's values", () =>
        {
            using (var sim = new Sim(qvsim, instrument))
            using (var i = Instrument.Ethernet(sim.Address))
            {
                Equal(i.Ip, 0xC0A80709u, "ip");
                Equal(Instrument.Dotted(i.Ip), "192.168.7.9", "dotted ip");
                Equal(i.Netmask, 0xFFFF0000u, "netmask");
                Equal(i.Gateway, 0xC0A80701u, "gateway");
                Equal(i.Mac, 0x0251560A0B0CUL, "mac");
                Equal(i.BoardId, (ushort)3917, "board id");
                Equal(i.FirmwareRevision, (ushort)0x0105, "firmware revision");
                Equal(i.CompatibleIp, 0xC0A80709u, "compatible-mode address, the same way round as Ip");
                Equal(i.ReadRegister(20), (ushort)0x2711, "register 20");
                Equal(i.ToString(), "Ethernet instrument " + sim.Address, "name");
            }
        });

        Run("writes are read back", () =>
        {
            using (var sim = new Sim(qvsim, instrument))
            using (var i = Instrument.Ethernet(sim.Address))
            {
                i.Netmask = 0xFFFFFF00; Equal(i.Netmask, 0xFFFFFF00u, "netmask");
                i.Gateway = 0x0A0000FE; Equal(i.Gateway, 0x0A0000FEu, "gateway");
                i.WriteRegister(40, 0x1234); Equal(i.ReadRegister(40), (ushort)0x1234, "register 40");
                i.WriteRegister(40, 0xBEEF, 3); Equal(i.ReadRegister(40, 3), (ushort)0xBEEF, "page 3");
                Equal(i.ReadRegister(40), (ushort)0x1234, "page 0 after the write to page 3");
                i.CompatibleIp = 0xC0A80114; Equal(i.CompatibleIp, 0xC0A80114u, "compatible-mode address");
                i.Ip = 0x0A000001; Equal(i.Ip, 0x0A000001u, "ip");
                i.BootLoader(1, 0, 41, 0x5678);
                i.ReadRegister(Instrument.MaxRegister, Instrument.MaxPage);
            }
        });

        Run("every operation throws its name when the reply is no answer", () =>
        {
            using (var sim = new Sim(qvsim, "--fault garbage:300"))
            using (var i = Instrument.Ethernet(sim.Address))
            {
                foreach (var op in Operations)
                {
                    // A frame boot-loader write awaits no answer, so noise cannot fail it.
                    if (op.Key == "passing a value to the boot loader") continue;
                    var e = Throws(() => op.Value(i), op.Key, op.Key + " failed on Ethernet instrument " + sim.Address, op.Key);
                    Equal(e.Kind, "garbled", op.Key + ": the kind");
                }
            }
        });

        Run("each kind of failure carries the reason and kind of the library's fail line", () =>
        {
            // name, qvsim's options (null: nothing listens), the call, its export, kind, reason
            var cases = new[]
            {
                new[] { "refused", null, "open", "openConnection", "unreachable", "port 6653 refused, port 7 refused" },
                new[] { "blackholed", "--blackhole", "open", "openConnection", "timeout", "port 6653 timed out after 5.0 s, port 7 refused" },
                new[] { "silent", "--fault silent", "read", "accessRegister", "timeout", "no reply within 2 s" },
                new[] { "garbling", "--fault garbage:3", "read", "accessRegister", "garbled", "reply of 3 bytes, not one frame" },
                new[] { "closing", "--fault close-after:1", "read", "accessRegister", "closed", "closed by the instrument" },
                new[] { "bad address text", null, "open 127.1", "openConnection", "address", null },
                new[] { "USB not found", null, "usb", "openConnection", "usb", "USB not found (type 7, position 0)" },
            };
            foreach (var c in cases)
            {
                Sim sim = c[1] == null ? null : new Sim(qvsim, c[1]);
                try
                {
                    string address = sim != null ? sim.Address : "127.93.0.1";
                    int start = TraceText().Length;
                    Action call;
                    if (c[2] == "usb") call = () => Instrument.Usb(0, 7);
                    else if (c[2] == "open 127.1") call = () => Instrument.Ethernet("127.1");
                    else if (c[2] == "open") call = () => Instrument.Ethernet(address);
                    else call = () =>
                    {
                        using (var i = Instrument.Ethernet(address))
                            for (int k = 0; k < 2; k++) i.ReadRegister(20);
                    };
                    var e = Thrown(call) as InstrumentException;
                    Check(e != null, c[0] + ": no InstrumentException");
                    var line = LastFailLine(TraceText(), start, c[3]);
                    Check(line != null, c[0] + ": the library wrote no fail line for " + c[3]);
                    Equal(e.Reason, line[0], c[0] + ": the reason");
                    Equal(e.Kind, line[1], c[0] + ": the kind");
                    Equal(e.Kind, c[4], c[0] + ": the kind named");
                    if (c[5] != null) Equal(e.Reason, c[5], c[0] + ": the reason's words");
                }
                finally
                {
                    if (sim != null) sim.Dispose();
                }
            }
        });

        Run("the private reasons variable reaches no child process", () =>
        {
            Thrown(() => Instrument.Ethernet("127.93.0.1"));
            Equal(NativeGetEnv("QVCONNECTOR_REASONS"), IntPtr.Zero, "the native variable");
            Equal(Environment.GetEnvironmentVariable("QVCONNECTOR_REASONS"), null, "the runtime's variable");
            var start = new ProcessStartInfo("/bin/sh", "-c 'echo \"[$QVCONNECTOR_REASONS]\"'")
            {
                UseShellExecute = false, RedirectStandardOutput = true
            };
            using (var child = Process.Start(start))
            {
                Equal(child.StandardOutput.ReadToEnd(), "[]\n", "the child's variable");
                child.WaitForExit(10000);
            }
        });

        Run("dispose goes ahead of a thread calling in a tight loop", () =>
        {
            // Once Dispose has begun, the looping thread's calls give way: at most the one it
            // had already begun completes, and one more that began between the test's mark and
            // Dispose's own flag, where an unfair lock let it go on taking it (tens to hundreds).
            using (var sim = new Sim(qvsim, instrument))
            {
                var i = Instrument.Ethernet(sim.Address);
                int calls = 0, after = 0, disposing = 0;
                var looping = new Thread(() =>
                {
                    try
                    {
                        while (true)
                        {
                            var v = i.BoardId;
                            calls++;
                            if (Volatile.Read(ref disposing) != 0) after++;
                        }
                    }
                    catch (ObjectDisposedException) { }
                });
                looping.Start();
                while (Volatile.Read(ref calls) < 20) Thread.Sleep(1);
                Volatile.Write(ref disposing, 1);
                i.Dispose();
                Check(looping.Join(10000), "the looping thread did not end after Dispose");
                Check(after <= 2, after + " calls completed after Dispose began");
            }
        });

        Run("opening failures throw their operation", () =>
        {
            // Nothing listens on 127.93.0.1, so both ports refuse.
            var cases = new[]
            {
                new[] { "127.93.0.1", "opening the connection failed on Ethernet instrument 127.93.0.1" },
                new[] { "127.1", "opening the connection failed on Ethernet instrument 127.1" },
                new[] { null, "opening the connection failed on Ethernet instrument " },
                new[] { "127.0.0.1\0.5", "opening the connection failed on Ethernet instrument 127.0.0.1?.5" },
                new[] { "\uFF11\uFF12\uFF17.0.0.1", "opening the connection failed on Ethernet instrument ???.0.0.1" },
            };
            foreach (var c in cases)
                Throws(() => Instrument.Ethernet(c[0]), "opening the connection", c[1], c[0] ?? "null");
        });

        Run("arguments out of range throw before any traffic", () =>
        {
            using (var sim = new Sim(qvsim, instrument))
            using (var i = Instrument.Ethernet(sim.Address))
            {
                var calls = new Action[]
                {
                    () => i.ReadRegister(2048), () => i.ReadRegister(-1), () => i.ReadRegister(1, 16),
                    () => i.WriteRegister(1, 5, -1), () => i.BootLoader(1, 16, 1, 5),
                    () => Instrument.Usb(-1, 1), () => Instrument.Usb(32, 1), () => Instrument.Usb(0, -1),
                };
                foreach (var call in calls)
                    Check(Thrown(call) is ArgumentOutOfRangeException, "no ArgumentOutOfRangeException");
                Equal(i.BoardId, (ushort)3917, "the instrument after the refused calls");
            }
        });

        Run("dispose twice, then every operation throws ObjectDisposedException", () =>
        {
            using (var sim = new Sim(qvsim, "--verbose"))
            {
                var i = Instrument.Ethernet(sim.Address);
                i.Dispose();
                i.Dispose();
                for (int k = 0; k < 40 && !sim.Logged("disconnect"); k++) Thread.Sleep(50);
                Check(sim.Logged("disconnect"), "the connection stayed open after Dispose");
                foreach (var op in Operations)
                    Check(Thrown(() => op.Value(i)) is ObjectDisposedException, op.Key + " after Dispose");
            }
        });

        Run("USB: an empty or unreachable position throws", () =>
        {
            int[] types;
            try { types = Instrument.ListUsb(); }
            catch (InstrumentException e) { Equal(e.Operation, "listing USB instruments", "listing"); return; }
            Equal(types.Length, 32, "slots");
            int empty = Array.IndexOf(types, 0);
            if (empty < 0) return;
            Throws(() => Instrument.Usb(empty), "finding the instrument", null, "an empty position");
            Throws(() => Instrument.Usb(empty, 7), "opening the connection", null, "an instrument not there");
        });

        Run("dotted puts the high byte first", () =>
        {
            Equal(Instrument.Dotted(0xC0A80102), "192.168.1.2", "0xC0A80102");
            Equal(Instrument.Dotted(0), "0.0.0.0", "0");
            Equal(Instrument.Dotted(0xFFFFFFFF), "255.255.255.255", "0xFFFFFFFF");
        });
    }

    // ---- Against the stand-in library ------------------------------------------------------

    [DllImport("qvconnector", CallingConvention = CallingConvention.Cdecl)] static extern int fake_destroyCount(IntPtr instance);
    [DllImport("qvconnector", CallingConvention = CallingConvention.Cdecl)] static extern int fake_createdCount();
    [DllImport("qvconnector", CallingConvention = CallingConvention.Cdecl)] static extern int fake_strayDestroys();

    [MethodImpl(MethodImplOptions.NoInlining)]
    static void OpenAndForget()
    {
        Instrument.Ethernet("127.0.0.1");
    }

    static void FakeTests()
    {
        // Mono reads a boolean result as one byte whatever its declaration says, while .NET
        // Framework and current .NET read four unless told otherwise: so the declarations
        // themselves are checked, as every runtime reads them.
        Run("every export is declared with a one-byte result", () =>
        {
            var native = typeof(Instrument).Assembly.GetType("Qvconnector.NativeMethods", true);
            var imports = native.GetMethods(BindingFlags.Static | BindingFlags.NonPublic)
                .Where(m => (m.Attributes & MethodAttributes.PinvokeImpl) != 0).ToList();
            Equal(imports.Select(m => m.GetCustomAttribute<DllImportAttribute>().EntryPoint)
                .Where(e => e.StartsWith("qvconnector_")).Distinct().Count(), 18, "exports declared");
            foreach (var m in imports)
            {
                var import = m.GetCustomAttribute<DllImportAttribute>();
                Equal(import.CallingConvention, CallingConvention.Cdecl, m.Name + " calling convention");
                if (m.ReturnType == typeof(void) || m.ReturnType.Name == "InstanceHandle") continue;
                var marshal = m.ReturnParameter.GetCustomAttribute<MarshalAsAttribute>();
                Check(m.ReturnType == typeof(byte) ||
                      (m.ReturnType == typeof(bool) && marshal != null && marshal.Value == UnmanagedType.I1),
                    m.Name + " does not declare a one-byte result");
            }
            var open = native.GetMethod("OpenConnection", BindingFlags.Static | BindingFlags.NonPublic);
            var openImport = open.GetCustomAttribute<DllImportAttribute>();
            Equal(openImport.CharSet, CharSet.Ansi, "the address's character set");
            Equal(openImport.BestFitMapping, false, "best-fit mapping of the address");
            Equal(open.GetParameters()[1].GetCustomAttribute<MarshalAsAttribute>().Value,
                UnmanagedType.LPStr, "the address's marshalling");
        });

        Run("the configuration record is laid out as the header's", () =>
        {
            var config = typeof(Instrument).Assembly.GetType("Qvconnector.NativeMethods+ConnectorConfig", true);
            Equal(Marshal.SizeOf(config), 12, "size");
            Equal((int)Marshal.OffsetOf(config, "InterfaceKind"), 0, "interfaceKind");
            Equal((int)Marshal.OffsetOf(config, "DeviceType"), 4, "deviceType");
            Equal((int)Marshal.OffsetOf(config, "DeviceInstance"), 8, "deviceInstance");
            var area = typeof(Instrument).Assembly.GetType("Qvconnector.NativeMethods+RegisterArea", true);
            Equal(Marshal.SizeOf(area), 20, "the register area, a whole USB reply");
        });

        Run("a failure throws although the result's upper bytes are not zero", () =>
        {
            Throws(() => Instrument.ListUsb(), "listing USB instruments",
                "listing USB instruments failed on the USB bus", "ListUsb");
            // The stand-in writes no trace: the reason says that none can be had.
            Equal(Throws(() => Instrument.ListUsb(), "listing USB instruments", null, "ListUsb").Kind,
                "unknown", "the kind without a trace");
            Throws(() => Instrument.Usb(3), "listing USB instruments", null, "Usb without a type");
            int before = fake_createdCount();
            Throws(() => Instrument.Ethernet("127.0.0.2"), "opening the connection", null, "Ethernet");
            Equal(fake_destroyCount(new IntPtr(before + 1)), 1, "destroys of the instance that did not open");
            using (var i = Instrument.Ethernet("127.0.0.1"))  // 0xFFFFFF01: a success
            {
                foreach (var op in Operations)
                    Throws(() => op.Value(i), op.Key, op.Key + " failed on Ethernet instrument 127.0.0.1", op.Key);
            }
        });

        Run("over USB only the report's own query reaches the library", () =>
        {
            // A report carries the direction and the low byte of the register, no page and no
            // value: an access of a value is refused over USB, and so is a register beyond 255
            // (register 300 would be register 44).
            using (var u = Instrument.Usb(3, 7))
            using (var e = Instrument.Ethernet("127.0.0.1"))
            {
                var refused = new Action[]
                {
                    () => u.ReadRegister(1), () => u.ReadRegister(44, 1), () => u.WriteRegister(4, 5),
                    () => u.WriteRegister(300, 5),
                };
                foreach (var call in refused)
                {
                    var unsupported = Thrown(call) as InstrumentUnsupportedException;
                    Check(unsupported != null, "no InstrumentUnsupportedException");
                    Equal(unsupported.Kind, "unsupported", "the kind");
                    Check(unsupported.Reason.StartsWith("not supported over USB; ") &&
                          unsupported.Reason.Contains("UsbQuery(address"), "the reason: " + unsupported.Reason);
                }
                Check(Thrown(() => e.UsbQuery(1)) is NotSupportedException, "a query over Ethernet");
                foreach (var call in new Action[] { () => u.UsbQuery(256), () => u.UsbQuery(-1, true) })
                    Check(Thrown(call) is ArgumentOutOfRangeException, "no ArgumentOutOfRangeException");
                Throws(() => u.UsbQuery(255), "reading register 255", null,
                    "the highest register a report carries reaches the library");
                Throws(() => u.UsbQuery(3, true), "writing register 3", null, "a write report");
            }
        });

        Run("dispose twice destroys the instance once", () =>
        {
            var i = Instrument.Ethernet("127.0.0.1");
            int index = fake_createdCount();
            i.Dispose();
            i.Dispose();
            Equal(fake_destroyCount(new IntPtr(index)), 1, "destroys after two Dispose calls");
            GC.Collect();
            GC.WaitForPendingFinalizers();
            Equal(fake_destroyCount(new IntPtr(index)), 1, "destroys after a collection");
        });

        Run("a finalised instance is destroyed once", () =>
        {
            int index = fake_createdCount() + 1;
            // Made on a thread of its own, so that no stack slot of this one still refers to it.
            var thread = new Thread(OpenAndForget);
            thread.Start();
            thread.Join();
            Equal(fake_createdCount(), index, "instances made");
            for (int round = 0; round < 50 && fake_destroyCount(new IntPtr(index)) == 0; round++)
            {
                GC.Collect();
                GC.WaitForPendingFinalizers();
                Thread.Sleep(10);
            }
            GC.Collect();
            GC.WaitForPendingFinalizers();
            Equal(fake_destroyCount(new IntPtr(index)), 1, "destroys of the forgotten instance");
        });

        Run("nothing destroys what the library did not make", () =>
            Equal(fake_strayDestroys(), 0, "destroys of no instance"));
    }

    // ---- On the emulated USB bus ----------------------------------------------------------------
    // (run under umockdev-wrapper, one case per process: the bus must exist before the library's
    // first USB call)

    [DllImport("usbtest_bus_c")] static extern IntPtr qvtest_bus_new();
    [DllImport("usbtest_bus_c")] static extern IntPtr qvtest_bus_add(IntPtr bus, byte port, ushort productId);
    [DllImport("usbtest_bus_c")] static extern void qvtest_instrument_script_reply(IntPtr instrument, byte[] bytes, UIntPtr count);
    [DllImport("usbtest_bus_c")] static extern void qvtest_instrument_unplug(IntPtr instrument);
    [DllImport("usbtest_bus_c")] static extern UIntPtr qvtest_instrument_reports(IntPtr instrument);

    static void UsbTest(string name)
    {
        IntPtr bus = qvtest_bus_new();
        Check(bus != IntPtr.Zero, "no emulated bus: not under umockdev-wrapper");
        IntPtr device = qvtest_bus_add(bus, 1, 0x0A05);  // type 5 at position 0
        Action<byte[]> script = reply => qvtest_instrument_script_reply(device, reply, new UIntPtr((uint)reply.Length));
        Run(name, () =>
        {
            using (var u = Instrument.Usb(0, 5))
            {
                if (name == "query")
                {
                    var reply = Enumerable.Range(1, 20).Select(b => (byte)b).ToArray();
                    script(reply);
                    Check(u.UsbQuery(255).SequenceEqual(reply), "the read query's 20 bytes");
                    script(Enumerable.Repeat((byte)0x42, 20).ToArray());
                    Check(u.UsbQuery(3, true).SequenceEqual(Enumerable.Repeat((byte)0x42, 20)), "the write query's 20 bytes");
                    Check(Thrown(() => u.ReadRegister(1)) is InstrumentUnsupportedException, "a read of a value");
                    Check(Thrown(() => u.WriteRegister(1, 5)) is InstrumentUnsupportedException, "a write of a value");
                    Check(Thrown(() => u.UsbQuery(256)) is ArgumentOutOfRangeException, "register 256");
                    Equal(qvtest_instrument_reports(device).ToUInt64(), 2UL, "reports: the two queries alone");
                    return;
                }
                // case: the call, its export, kind, reason (null: the fail line's words alone)
                Action call = null;
                string export = "ipReader", kind = "usb", reason = null;
                if (name == "not found") { call = () => Instrument.Usb(1, 5); export = "openConnection"; reason = "USB not found (type 5, position 1)"; }
                if (name == "compatible mode") { call = () => { var v = u.CompatibleIp; }; export = "compatibleModeIpReader"; kind = "unsupported"; }
                if (name == "compatible mode") Check(Thrown(() => { var v = u.CompatibleIp; }) is InstrumentUnsupportedException, "the class of a refusal over USB");
                if (name == "silent") { call = () => { var v = u.Ip; }; kind = "timeout"; reason = "USB reply timed out"; }
                if (name == "transfer error") { script(Enumerable.Repeat((byte)0x42, 70).ToArray()); call = () => { var v = u.Ip; }; }
                if (name == "removal") { qvtest_instrument_unplug(device); call = () => { var v = u.Ip; }; }
                if (name == "short reply") { script(new byte[] { 0x34, 0x12, 0x56 }); call = () => u.UsbQuery(4); export = "accessRegister"; }
                Check(call != null, "no case " + name);
                int start = TraceText().Length;
                var e = Thrown(call) as InstrumentException;
                Check(e != null, "no InstrumentException");
                var line = LastFailLine(TraceText(), start, export);
                Check(line != null, "the library wrote no fail line for " + export);
                Equal(e.Reason, line[0], "the reason");
                Equal(e.Kind, line[1], "the kind");
                Equal(e.Kind, kind, "the kind named");
                if (reason != null) Equal(e.Reason, reason, "the reason's words");
            }
        });
    }

    // ---- Under each trace setting, and with the trace source listening -------------------------

    // The child of the trace-setting test: NAME=ADDRESS instruments each read twice, then the
    // address, argument and USB cases; one line each, NAME|CLASS|KIND|REASON.
    static void FailureTable(IEnumerable<string> instruments)
    {
        var cases = new List<KeyValuePair<string, Action>>();
        foreach (var argument in instruments)
        {
            string address = argument.Substring(argument.IndexOf('=') + 1);
            cases.Add(new KeyValuePair<string, Action>(argument.Substring(0, argument.IndexOf('=')), () =>
            {
                using (var i = Instrument.Ethernet(address))
                    for (int k = 0; k < 2; k++) i.ReadRegister(20);
            }));
        }
        cases.Add(new KeyValuePair<string, Action>("address", () => Instrument.Ethernet("127.1")));
        cases.Add(new KeyValuePair<string, Action>("argument", () => Instrument.Usb(40)));
        cases.Add(new KeyValuePair<string, Action>("usb", () => Instrument.Usb(31, 7)));
        foreach (var c in cases)
        {
            var e = Thrown(c.Value);
            var failure = e as InstrumentException;
            Console.WriteLine(c.Key + "|" + (e == null ? "none" : e.GetType().Name) + "|" +
                (failure != null ? failure.Kind + "|" + failure.Reason : "|"));
        }
    }

    // Runs this program again as "table ..." with QVCONNECTOR_TRACE as given (null: unset).
    static string[] RunTable(string trace, string arguments, out string error)
    {
        var start = new ProcessStartInfo(Process.GetCurrentProcess().MainModule.FileName,
            "--debug " + Assembly.GetExecutingAssembly().Location + " table " + arguments)
        {
            UseShellExecute = false, RedirectStandardOutput = true, RedirectStandardError = true
        };
        start.EnvironmentVariables.Remove("QVCONNECTOR_TRACE");
        start.EnvironmentVariables.Remove("QVCONNECTOR_REASONS");
        if (trace != null) start.EnvironmentVariables["QVCONNECTOR_TRACE"] = trace;
        using (var child = Process.Start(start))
        {
            var errorText = child.StandardError.ReadToEndAsync();
            string output = child.StandardOutput.ReadToEnd();
            Check(child.WaitForExit(60000), "the table did not end");
            error = errorText.Result;
            return output.Split(new[] { '\n' }, StringSplitOptions.RemoveEmptyEntries);
        }
    }

    static void TraceSettingTests(string qvsim)
    {
        Run("the failure table is the same whatever the trace, which holds what was asked for", () =>
        {
            var expected = new[]
            {
                "refused|InstrumentException|unreachable|port 6653 refused, port 7 refused",
                "silent|InstrumentException|timeout|no reply within 2 s",
                "garbled|InstrumentException|garbled|reply of 3 bytes, not one frame",
                "closed|InstrumentException|closed|closed by the instrument",
                "address|InstrumentException|address|address text invalid",
                "argument|ArgumentOutOfRangeException||",
                "usb|InstrumentException|usb|USB not found (type 7, position 31)",
            };
            string userFile = System.IO.Path.GetTempFileName();
            try
            {
                using (var silent = new Sim(qvsim, "--fault silent"))
                using (var garbled = new Sim(qvsim, "--fault garbage:3"))
                {
                    foreach (var trace in new[] { null, "0", "1", userFile })
                    {
                        string what = trace ?? "unset";
                        // An instrument closes once: each run has one of its own.
                        using (var closing = new Sim(qvsim, "--fault close-after:1"))
                        {
                            string error;
                            var lines = RunTable(trace, "refused=127.93.0.1 silent=" + silent.Address +
                                " garbled=" + garbled.Address + " closed=" + closing.Address, out error);
                            Equal(string.Join("\n", lines), string.Join("\n", expected), what + ": the table (" + error + ")");
                            bool wireOn = trace == "1" || trace == userFile;
                            string wire = trace == userFile ? System.IO.File.ReadAllText(userFile) : error;
                            Equal(wire.Contains("connect addr=" + silent.Address + " port=6653 result=connected"), wireOn,
                                what + ": the user's trace (" + wire + ")");
                            Equal(wire.Contains(" fail call=openConnection kind=usb "), wireOn, what + ": its fail lines");
                        }
                    }
                }
            }
            finally
            {
                System.IO.File.Delete(userFile);
            }
        });
    }

    // The child of the trace source test: a listener on Instrument.Log at LEVEL before the first
    // call, an open of ADDRESS that is refused, and what the listener got.
    static void LogChild(string level, string address)
    {
        var captured = new System.IO.StringWriter();
        Instrument.Log.Switch.Level = (SourceLevels)Enum.Parse(typeof(SourceLevels), level);
        Instrument.Log.Listeners.Add(new TextWriterTraceListener(captured));
        Thrown(() => Instrument.Ethernet(address));
        Instrument.Log.Flush();
        Console.Write(captured.ToString());
    }

    static void LogTests(string qvsim)
    {
        Run("failures reach the trace source, and wire lines when it takes Verbose events", () =>
        {
            string address;
            using (var nobody = new Sim(qvsim, "")) address = nobody.Address;
            foreach (var level in new[] { "Information", "Verbose" })
            {
                var start = new ProcessStartInfo(Process.GetCurrentProcess().MainModule.FileName,
                    "--debug " + Assembly.GetExecutingAssembly().Location + " log " + level + " " + address)
                {
                    UseShellExecute = false, RedirectStandardOutput = true
                };
                start.EnvironmentVariables.Remove("QVCONNECTOR_TRACE");
                start.EnvironmentVariables.Remove("QVCONNECTOR_REASONS");
                using (var child = Process.Start(start))
                {
                    string output = child.StandardOutput.ReadToEnd();
                    Check(child.WaitForExit(60000), "the child did not end");
                    Check(output.Contains("qvconnector Information: 0 : opening the connection failed on Ethernet instrument " +
                        address + ": port 6653 refused, port 7 refused"), level + ": the failure (" + output + ")");
                    Equal(output.Contains(" connect addr=" + address + " port=6653 result=refused"), level == "Verbose",
                        level + ": the wire lines (" + output + ")");
                }
            }
        });
    }

    // In a network namespace of its own (own_loopback.sh), so that 127.0.0.1 is this test's.
    static void HostNameTests(string qvsim)
    {
        Run("localhost reaches the instrument on it", () =>
        {
            using (var sim = new Sim(qvsim, "--board-id 0x0b0b", "127.0.0.1"))
            using (var i = Instrument.Ethernet("localhost"))
            {
                Equal(i.ReadRegister(20), (ushort)0x0b0b, "register 20");
                Equal(i.ToString(), "Ethernet instrument localhost (127.0.0.1)", "name");
            }
        });
        Run("a name without an address fails in qvctl's words", () =>
        {
            const string name = "no-such-instrument.invalid";
            var e = Throws(() => Instrument.Ethernet(name), "looking up the host name",
                "looking up the host name failed on Ethernet instrument " + name, name);
            Equal(e.Kind, "address", "the kind");
            Check(e.Reason == "no IPv4 address is known for the host name '" + name + "'" ||
                  e.Reason.StartsWith("the host name '" + name + "' could not be looked up: "), "the reason: " + e.Reason);
        });
    }

    static int Main(string[] args)
    {
        if (args.Length >= 1 && args[0] == "table")
        {
            FailureTable(args.Skip(1));
            return 0;
        }
        if (args.Length == 3 && args[0] == "log")
        {
            LogChild(args[1], args[2]);
            return 0;
        }
        if (args.Length == 2 && args[0] == "usb") UsbTest(args[1]);
        else if (args.Length == 2 && args[0] == "hostname") HostNameTests(args[1]);
        else if (args.Length == 2 && args[0] == "real")
        {
            RealTests(args[1]);
            TraceSettingTests(args[1]);
            LogTests(args[1]);
        }
        else if (args.Length == 1 && args[0] == "fake") FakeTests();
        else
        {
            Console.Error.WriteLine("usage: InstrumentTests.exe real QVSIM | hostname QVSIM | fake | usb CASE");
            return 2;
        }
        Console.WriteLine(passed + " passed, " + failed + " failed");
        return failed == 0 && passed > 0 ? 0 : 1;
    }
}
