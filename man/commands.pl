#!/usr/bin/perl
# Writes the COMMANDS section of vell(1), as a help2man include file, from the
# help of the vell given: every command named under "Subcommands:" of
# 'vell --help', and every subcommand of those, with its usage, arguments,
# options and notes. The man page thus says what the program says.
# (Perl because help2man, which reads this file, is Perl too.)
#
# Usage: commands.pl VELL OUTPUT
use strict;
use warnings;

@ARGV == 2 or die "usage: $0 VELL OUTPUT\n";
my ($vell, $output) = @ARGV;

# The help of `vell @path --help`, or death naming the command.
sub help {
    my @path = @_;
    open(my $fh, '-|', $vell, @path, '--help') or die "cannot run $vell: $!\n";
    local $/;
    my $text = <$fh>;
    close($fh) or die "'vell @path --help' failed (status $?)\n";
    return $text;
}

# The names listed under "Subcommands:" in a help text.
sub subcommands {
    my ($text) = @_;
    my ($block) = $text =~ /^Subcommands:\n((?:  .*\n)+)/m or return ();
    return $block =~ /^  (\S+)/mg;
}

# Text made safe for roff: a backslash stands for itself, a '-' is one the
# reader types, and a line may not start a request.
sub roff {
    my ($text) = @_;
    $text =~ s/\\/\\e/g;
    $text =~ s/-/\\-/g;
    $text =~ s/^([.'])/\\&$1/mg;
    return $text;
}

# One .SS for the command at @path: description, usage, then each argument and
# option but -h,--help as a tagged paragraph, then the notes as paragraphs.
sub section {
    my ($text, @path) = @_;
    my @lines = split /\n/, $text;
    my $out = ".SS \"vell @path\"\n";
    my $description = '';
    while (@lines && $lines[0] !~ /^Usage: /) {
        $description .= shift(@lines) . "\n";
    }
    my $usage = shift(@lines) // '';
    $usage =~ s/^Usage: //;
    $out .= roff($description);
    my $head = "vell @path";
    if (index($usage, $head) == 0) {
        $out .= ".PP\n\\fB" . roff($head) . "\\fR" . roff(substr($usage, length $head)) . "\n";
    }
    my @notes;
    my $table = '';
    while (@lines) {
        my $line = shift @lines;
        if ($line =~ /^(Positionals|Options|Subcommands):$/) {
            $table = $1;
        } elsif ($line eq '') {
            $table = '';
            push @notes, '';
        } elsif ($table ne '' && $line =~ /^  (\S.*?)(?:\s{2,}(\S.*))?$/) {
            my ($names, $what) = ($1, $2 // '');
            # A long name puts its description on the lines below, indented.
            while (@lines && $lines[0] =~ /^\s{4,}(\S.*)$/) {
                $what .= ($what eq '' ? '' : ' ') . $1;
                shift @lines;
            }
            next if $table eq 'Subcommands' || $names eq '-h,--help';
            my ($name, $rest) = $names =~ /^(\S+)(.*)$/;
            $out .= ".TP\n\\fB" . roff($name) . "\\fR" . roff($rest) . "\n" . roff($what) . "\n";
        } else {
            # Any other text is the command's notes, in paragraphs.
            $line =~ s/^\s+//;
            push @notes, $line;
        }
    }
    my $notes = join("\n", @notes);
    $notes =~ s/^\n+|\n+$//g;
    for my $paragraph (split /\n{2,}/, $notes) {
        $out .= ".PP\n" . roff($paragraph) . "\n";
    }
    return $out;
}

# No hyphenation from here on: it would break option and variable names.
my $out = "[COMMANDS]\n.nh\n";
my @commands = subcommands(help());
@commands or die "'vell --help' lists no commands\n";
for my $command (@commands) {
    my $text = help($command);
    $out .= section($text, $command);
    for my $sub (subcommands($text)) {
        $out .= section(help($command, $sub), $command, $sub);
    }
}

open(my $fh, '>', "$output.tmp") or die "cannot write $output.tmp: $!\n";
print $fh $out;
close($fh) or die "cannot write $output.tmp: $!\n";
rename("$output.tmp", $output) or die "cannot rename $output.tmp: $!\n";
