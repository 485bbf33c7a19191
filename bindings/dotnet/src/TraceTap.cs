using System;
using System.Diagnostics;
using System.Globalization;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;

namespace Qvconnector
{
    /// <summary>A failed call's reason and kind, as the library's trace gives them.</summary>
    internal struct FailureReason
    {
        internal string Text;
        internal string Kind;
    }

    /// <summary>Where the library's reasons go for this process, how the reason of a failed call
    /// is read back from the library's own <c>fail</c> line for it, and the wire trace handed to
    /// <see cref="Instrument.Log"/>.</summary>
    /// <remarks>
    /// The reasons come from QVCONNECTOR_REASONS, which is independent of the wire trace
    /// (QVCONNECTOR_TRACE): whatever the user sets that to, failures carry the same reasons. When
    /// QVCONNECTOR_REASONS is unset, it names a private file only for the assembly's first call
    /// into the library (the library reads it then), so no child process inherits it; the file's
    /// name is removed at once where the system allows it, and the file is emptied between calls
    /// when it grows. On Linux the variable is set with the C library's setenv, since the
    /// runtime's own setter need not reach the native environment. A setting of the caller's is
    /// kept: a file it names is read, never emptied; "0" and "1" cannot be read back. When
    /// <see cref="Instrument.Log"/> takes Verbose events at that first call, the wire trace's
    /// lines go to it too: through a private file named the same way when QVCONNECTOR_TRACE is
    /// unset, from a file of the user's read from its end on, and not at all for "0" and "1".
    /// </remarks>
    internal static class TraceTap
    {
        internal const string Variable = "QVCONNECTOR_REASONS";
        internal const string WireVariable = "QVCONNECTOR_TRACE";
        internal const string NoReason = "no reason in the trace";
        private const long SoftLimit = 1L << 20;
        private const long HardLimit = 16L << 20;

        private static readonly object sync = new object();
        private static bool settled, chosen, owned, removed;
        private static string path, none;
        private static FileStream file;
        private static WireLog wire;  // null unless the wire trace goes to Instrument.Log
        private static long generation;
        private static int inFlight;

        /// <summary>A point in the trace before a call; Position -1 when it cannot be read.</summary>
        internal struct Mark
        {
            internal long Position;
            internal long Generation;
        }

        // "libc" is the C library under Mono; a runtime that does not map the name finds it by
        // its file name.
        [DllImport("libc", EntryPoint = "setenv")]
        private static extern int SetEnv(string name, string value, int overwrite);

        [DllImport("libc", EntryPoint = "unsetenv")]
        private static extern int UnsetEnv(string name);

        [DllImport("libc.so.6", EntryPoint = "setenv")]
        private static extern int SetEnv6(string name, string value, int overwrite);

        [DllImport("libc.so.6", EntryPoint = "unsetenv")]
        private static extern int UnsetEnv6(string name);

        private static bool OnUnix
        {
            get
            {
                var platform = Environment.OSVersion.Platform;
                return platform == PlatformID.Unix || platform == PlatformID.MacOSX;
            }
        }

        internal static void SetNative(string name, string value)
        {
            if (OnUnix)
            {
                try
                {
                    if (value == null) UnsetEnv(name); else SetEnv(name, value, 1);
                }
                catch (DllNotFoundException)
                {
                    if (value == null) UnsetEnv6(name); else SetEnv6(name, value, 1);
                }
            }
            else
            {
                Environment.SetEnvironmentVariable(name, value);
            }
        }

        private static void Settle()
        {
            if (settled) return;
            settled = true;
            string setting = Environment.GetEnvironmentVariable(Variable) ?? "";
            if (Instrument.Log.Switch.ShouldTrace(TraceEventType.Verbose))
                wire = new WireLog(Environment.GetEnvironmentVariable(WireVariable) ?? "");
            if (setting == "0")
                none = "no reason: reasons are off (QVCONNECTOR_REASONS=0)";
            else if (setting == "1")
                none = "no reason: reasons go to standard error (QVCONNECTOR_REASONS=1)";
            else if (setting.Length > 0)
            {
                path = setting;  // the caller's own file: read from where it ends
                OpenFile(FileAccess.Read);
            }
            else
            {
                try
                {
                    path = Path.GetTempFileName();
                    owned = true;
                    OpenFile(FileAccess.ReadWrite);
                }
                catch (IOException) { path = null; owned = false; }
                catch (UnauthorizedAccessException) { path = null; owned = false; }
            }
        }

        private static void OpenFile(FileAccess access)
        {
            try
            {
                file = new FileStream(path, FileMode.Open, access,
                    FileShare.ReadWrite | FileShare.Delete, 1);  // unbuffered: the library appends
            }
            catch (IOException) { file = null; }
            catch (UnauthorizedAccessException) { file = null; }
        }

        /// <summary>A new instance, and the number its <c>create</c> line gives it (-1 when the
        /// trace does not say).</summary>
        internal static InstanceHandle Create(ref NativeMethods.ConnectorConfig config, out long number)
        {
            lock (sync)
            {
                Settle();
                long before = End();
                var configured = config;
                InstanceHandle made = Choosing(() => NativeMethods.CreateInstance(ref configured));
                ForwardWire();
                number = -1;
                if (made.IsInvalid || file == null) return made;
                string handle = "0x" + made.DangerousGetHandle().ToInt64().ToString("x", CultureInfo.InvariantCulture);
                string[][] lines = Lines(ReadFrom(before < 0 ? 0 : before));
                for (int i = lines.Length - 1; i >= 0; i--)
                {
                    if (lines[i][3] == "create" && Key(lines[i], "handle") == handle)
                    {
                        number = long.Parse(lines[i][2].Substring(1), CultureInfo.InvariantCulture);
                        break;
                    }
                }
                return made;
            }
        }

        /// <summary>A library call of the process (one without an instance), which may be the
        /// first and so the one that has the library choose its sinks.</summary>
        internal static T Call<T>(Func<T> call)
        {
            lock (sync)
            {
                Settle();
                return Choosing(call);
            }
        }

        // Runs a library call with the lock held. The library reads the variables at the first
        // call made into it, so the assembly's first call runs with its private files named there.
        private static T Choosing<T>(Func<T> call)
        {
            if (chosen) return call();
            chosen = true;
            if (owned) SetNative(Variable, path);
            if (wire != null && wire.Owned) SetNative(WireVariable, wire.Path);
            T result;
            try { result = call(); }
            finally
            {
                // Read now; no child process is to inherit them.
                if (owned) SetNative(Variable, null);
                if (wire != null && wire.Owned) SetNative(WireVariable, null);
            }
            AfterFirstCall();
            return result;
        }

        private static void AfterFirstCall()
        {
            if (file == null && path != null) OpenFile(FileAccess.Read);
            if (wire != null) wire.AfterFirstCall();
            if (!owned) return;
            // The library writes its first line as it opens its sink: an empty file means that it
            // chose its sinks before this assembly could name this one.
            if (End() == 0)
                none = "no reason: another user of the library in this process set up its trace before this program could";
            try
            {
                // The library holds the file open now; on Linux its name can go at once.
                File.Delete(path);
                removed = !File.Exists(path);
            }
            catch (IOException) { }
            catch (UnauthorizedAccessException) { }
            if (!removed)
                AppDomain.CurrentDomain.ProcessExit += (sender, e) =>
                {
                    try { file.Dispose(); File.Delete(path); } catch (IOException) { } catch (UnauthorizedAccessException) { }
                };
        }

        /// <summary>Notes where the trace ends before a call.</summary>
        internal static Mark Begin()
        {
            lock (sync)
            {
                Settle();
                var mark = new Mark { Position = End(), Generation = generation };
                if (mark.Position < 0) return mark;
                if (owned && (mark.Position > HardLimit || (mark.Position > SoftLimit && inFlight == 0)))
                {
                    try
                    {
                        file.SetLength(0);  // the library appends: its next line starts the file again
                        mark = new Mark { Position = 0, Generation = ++generation };
                    }
                    catch (IOException) { }
                }
                inFlight++;
                return mark;
            }
        }

        internal static void Succeeded(Mark mark)
        {
            lock (sync)
            {
                if (mark.Position >= 0) inFlight--;
                ForwardWire();
            }
        }

        private static void ForwardWire()
        {
            if (wire != null) wire.Forward(inFlight, SoftLimit);
        }

        /// <summary>After a failed call: its reason, from its <c>fail</c> line (instance 0 for a
        /// call without an instance).</summary>
        internal static FailureReason Failed(Mark mark, long number, string call)
        {
            string text = "";
            lock (sync)
            {
                if (mark.Position >= 0)
                {
                    inFlight--;
                    if (none == null && number >= 0)
                        text = ReadFrom(mark.Generation == generation ? mark.Position : 0);
                }
                ForwardWire();
            }
            if (none != null) return Reason(none, "unknown");
            if (mark.Position < 0 || number < 0) return Reason(NoReason, "unknown");
            return FailureOf(text, number, call);
        }

        private static FailureReason Reason(string text, string kind)
        {
            return new FailureReason { Text = text, Kind = kind };
        }

        /// <summary>The reason of the latest <c>fail</c> line of this call on this instance;
        /// without one, that there is none (and how many lines were lost).</summary>
        internal static FailureReason FailureOf(string text, long number, string call)
        {
            string[][] lines = Lines(text);
            long lost = 0;
            string instance = "#" + number.ToString(CultureInfo.InvariantCulture);
            for (int i = lines.Length - 1; i >= 0; i--)
            {
                string[] line = lines[i];
                long count;
                if (long.TryParse(Key(line, "lost"), NumberStyles.None, CultureInfo.InvariantCulture, out count))
                    lost += count;
                if (line[3] != "fail" || line[2] != instance || Key(line, "call") != call) continue;
                string reason = Key(line, "reason");
                string kind = Key(line, "kind");
                if (reason.Length > 0)
                    return Reason(reason.Replace('_', ' '), kind.Length > 0 ? kind : "unknown");
            }
            if (lost == 0) return Reason(NoReason, "unknown");
            return Reason(NoReason + " (" + lost.ToString(CultureInfo.InvariantCulture) +
                (lost == 1 ? " line" : " lines") + " lost)", "unknown");
        }

        // The trace lines of text, each as its words: "qvconnector", time, "#N", event, key=value...
        private static string[][] Lines(string text)
        {
            var lines = new System.Collections.Generic.List<string[]>();
            foreach (string raw in text.Split('\n'))
            {
                string[] words = raw.TrimEnd('\r').Split(new[] { ' ' }, StringSplitOptions.RemoveEmptyEntries);
                if (words.Length < 4 || words[0] != "qvconnector" || words[2].Length < 2 || words[2][0] != '#')
                    continue;
                bool digits = true;
                for (int i = 1; i < words[2].Length; i++) digits &= words[2][i] >= '0' && words[2][i] <= '9';
                if (digits) lines.Add(words);
            }
            return lines.ToArray();
        }

        private static string Key(string[] words, string key)
        {
            for (int i = 4; i < words.Length; i++)
            {
                if (words[i].StartsWith(key + "=", StringComparison.Ordinal))
                    return words[i].Substring(key.Length + 1);
            }
            return "";
        }

        private static long End()
        {
            if (file == null) return -1;
            try { return file.Length; } catch (IOException) { return -1; }
        }

        private static string ReadFrom(long position)
        {
            long end = End();
            if (end < 0) return "";
            var bytes = new MemoryStream();
            try
            {
                file.Seek(Math.Min(position, end), SeekOrigin.Begin);
                var buffer = new byte[65536];
                int count;
                while ((count = file.Read(buffer, 0, buffer.Length)) > 0) bytes.Write(buffer, 0, count);
            }
            catch (IOException) { }
            return Encoding.UTF8.GetString(bytes.ToArray());
        }
    }
}
