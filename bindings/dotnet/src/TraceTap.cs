using System;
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

    /// <summary>Where the library's wire trace goes for this process, and how the reason of a
    /// failed call is read back from the library's own <c>fail</c> line for it.</summary>
    /// <remarks>
    /// When QVCONNECTOR_TRACE is unset, the variable names a private file only while the first
    /// instance is created (the library reads it then), so no child process inherits it; the
    /// file's name is removed at once where the system allows it, and the file is emptied between
    /// calls when it grows. On Linux the variable is set with the C library's setenv, since the
    /// runtime's own setter need not reach the native environment. A setting of the caller's is
    /// kept: a file it names is read, never emptied; "0" and "1" cannot be read back.
    /// </remarks>
    internal static class TraceTap
    {
        internal const string Variable = "QVCONNECTOR_TRACE";
        internal const string NoReason = "no reason in the trace";
        private const long SoftLimit = 1L << 20;
        private const long HardLimit = 16L << 20;

        private static readonly object sync = new object();
        private static bool settled, created, owned, removed;
        private static string path, none;
        private static FileStream file;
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

        private static void SetNative(string value)
        {
            if (OnUnix)
            {
                try
                {
                    if (value == null) UnsetEnv(Variable); else SetEnv(Variable, value, 1);
                }
                catch (DllNotFoundException)
                {
                    if (value == null) UnsetEnv6(Variable); else SetEnv6(Variable, value, 1);
                }
            }
            else
            {
                Environment.SetEnvironmentVariable(Variable, value);
            }
        }

        private static void Settle()
        {
            if (settled) return;
            settled = true;
            string setting = Environment.GetEnvironmentVariable(Variable) ?? "";
            if (setting == "0")
                none = "no reason: the trace is off (QVCONNECTOR_TRACE=0)";
            else if (setting == "1")
                none = "no reason: the trace goes to standard error (QVCONNECTOR_TRACE=1)";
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
                bool first = !created;
                long before = End();
                InstanceHandle made;
                if (first && owned)
                {
                    SetNative(path);
                    try { made = NativeMethods.CreateInstance(ref config); }
                    finally { SetNative(null); }  // read now; no child process is to inherit it
                }
                else
                {
                    made = NativeMethods.CreateInstance(ref config);
                }
                number = -1;
                if (made.IsInvalid) return made;
                created = true;
                if (first) AfterFirstInstance();
                if (file == null) return made;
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
                if (first && owned && number < 0 && End() == 0)
                    none = "no reason: another user of the library in this process set up its trace before this program could";
                return made;
            }
        }

        private static void AfterFirstInstance()
        {
            if (file == null && path != null) OpenFile(FileAccess.Read);
            if (!owned) return;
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
            if (mark.Position < 0) return;
            lock (sync) inFlight--;
        }

        /// <summary>After a failed call: its reason, from its <c>fail</c> line (instance 0 for a
        /// call without an instance).</summary>
        internal static FailureReason Failed(Mark mark, long number, string call)
        {
            string text = "";
            if (mark.Position >= 0)
            {
                lock (sync)
                {
                    inFlight--;
                    if (none == null && number >= 0)
                        text = ReadFrom(mark.Generation == generation ? mark.Position : 0);
                }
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
