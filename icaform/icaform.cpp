// icaform: turns a posted form into an application/x-ica launch document.
int main()
{
    return 0;
}
